// The shipped i686 DLLs as a 32-bit JVM uses them: each loaded with
// LoadLibrary, every JNI function found with GetProcAddress by the decorated
// standard-call name the JVM looks up ("_Java_..._name@<argument bytes>"),
// and called through a fake JNIEnv by a caller that compares the stack
// pointer before and after the call. A function that does not remove its own
// arguments (not standard-call) would leave the JVM's stack moved and crash
// it later; here it fails the call that did it. A jlong result is read whole
// (edx:eax), so a value cut to 32 bits or extended the wrong way shows too.
#include <gtest/gtest.h>
#include <jni.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/platform.h"
#include "tests/fakejni/fake_jni.h"

static_assert(sizeof(void*) == 4, "the stack-pointer check is for the i686 build");

extern "C" std::uint64_t zelk_stack_call(const void* fn, const std::uint32_t* words,
                                         std::uint32_t count, std::int32_t* drift);

// Pushes words[count-1] .. words[0], calls fn, stores in *drift the stack
// pointer after the call minus the one before the pushes (0 for a function
// that removes its arguments, -4 * count for one that leaves them), puts the
// stack pointer back and returns edx:eax.
asm(R"(
        .text
        .globl  _zelk_stack_call
        .def    _zelk_stack_call; .scl 2; .type 32; .endef
_zelk_stack_call:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    %esp, %ebx
        movl    12(%ebp), %esi
        movl    16(%ebp), %ecx
1:      testl   %ecx, %ecx
        jz      2f
        decl    %ecx
        pushl   (%esi,%ecx,4)
        jmp     1b
2:      call    *8(%ebp)
        movl    %esp, %ecx
        subl    %ebx, %ecx
        movl    20(%ebp), %edi
        movl    %ecx, (%edi)
        movl    %ebx, %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
)");

namespace {

using namespace std::chrono_literals;

// Every JNI function of the three libraries, by DLL.
struct Export {
  const char* dll;
  const char* method;  // marlovex.corvane.<class>.<method>
  int argumentBytes;   // the decorated name's @N: JNIEnv*, jclass, arguments
};

constexpr const char* kSvr = ZELK_SVR_DLL;
constexpr const char* kCli = ZELK_CLI_DLL;
constexpr const char* kExec = ZELK_EXEC_DLL;

const Export kExports[] = {
    {kSvr, "zelkTcpSvr_jnSvInit", 12},
    {kSvr, "zelkTcpSvr_jnSvAccept", 12},
    {kSvr, "zelkTcpSvr_jnSvSelect", 12},
    {kSvr, "zelkTcpSvr_jnSvRecv", 12},
    {kSvr, "zelkTcpSvr_jnSvGetComp", 12},
    {kSvr, "zelkTcpSvr_jnSvSend", 20},
    {kSvr, "zelkTcpSvr_jnSvClose", 12},
    {kSvr, "zelkTcpSvr_jnSvTerm", 12},
    {kCli, "zelkTcpCli_jnClInit", 12},
    {kCli, "zelkTcpCli_jnClGetAddr", 16},
    {kCli, "zelkTcpCli_jnClConnect", 20},
    {kCli, "zelkTcpCli_jnClSend", 20},
    {kCli, "zelkTcpCli_jnClRecv", 12},
    {kCli, "zelkTcpCli_jnClGetComp", 12},
    {kCli, "zelkTcpCli_jnClClose", 12},
    {kCli, "zelkTcpCli_jnClTerm", 12},
    {kExec, "zelkExec_jnSystem", 16},
    {kExec, "zelkExec_jnExecute", 24},
    {kExec, "zelkExec_jnWait", 20},
    {kExec, "zelkExec_jnTerm", 16},
    // Beside the twenty: the failure causes.
    {kSvr, "zelkTcpSvr_jnSvLastFailure", 12},
    {kSvr, "zelkTcpSvr_jnSvFailureLine", 12},
    {kSvr, "zelkTcpSvr_jnSvErrorText", 12},
    {kSvr, "zelkTcpSvr_jnSvSetInit", 16},
    {kSvr, "zelkTcpSvr_jnSvSetAdd", 16},
    {kSvr, "zelkTcpSvr_jnSvSetWait", 20},
    {kSvr, "zelkTcpSvr_jnSvSetWake", 12},
    {kSvr, "zelkTcpSvr_jnSvSetTerm", 12},
    {kCli, "zelkTcpCli_jnClLastFailure", 12},
    {kCli, "zelkTcpCli_jnClFailureLine", 12},
    {kCli, "zelkTcpCli_jnClErrorText", 12},
    // Beside the twenty: the transfers with the caller's memory.
    {kSvr, "zelkTcpSvr_jnSvRecvInto", 24},
    {kSvr, "zelkTcpSvr_jnSvRecvDirect", 24},
    {kSvr, "zelkTcpSvr_jnSvSendFrom", 24},
    {kSvr, "zelkTcpSvr_jnSvSendDirect", 24},
    {kCli, "zelkTcpCli_jnClRecvInto", 24},
    {kCli, "zelkTcpCli_jnClRecvDirect", 24},
    {kCli, "zelkTcpCli_jnClSendFrom", 24},
    {kCli, "zelkTcpCli_jnClSendDirect", 24},
    {kExec, "zelkExec_jnLastFailure", 8},
    {kExec, "zelkExec_jnFailureLine", 8},
    {kExec, "zelkExec_jnErrorText", 12},
    // Listening on one address and its port; a client's own limits.
    {kSvr, "zelkTcpSvr_jnSvInitAt", 16},
    {kSvr, "zelkTcpSvr_jnSvPort", 12},
    {kCli, "zelkTcpCli_jnClConnectWith", 28},
    // Where each library writes its log, and whether it can.
    {kSvr, "zelkTcpSvr_jnSvLogDir", 8},
    {kSvr, "zelkTcpSvr_jnSvLogDirError", 8},
    {kCli, "zelkTcpCli_jnClLogDir", 8},
    {kCli, "zelkTcpCli_jnClLogDirError", 8},
    {kExec, "zelkExec_jnLogDir", 8},
    {kExec, "zelkExec_jnLogDirError", 8},
};

// Every library's load function, under the name a 32-bit JVM looks up first.
constexpr char kOnLoad[] = "_JNI_OnLoad@8";

std::string decorated(const Export& e) {
  return "_Java_marlovex_corvane_" + std::string(e.method) + "@" + std::to_string(e.argumentBytes);
}

// A loaded DLL, freed at the end.
class Dll {
 public:
  explicit Dll(const char* file) : file_(file), h_(LoadLibraryA(file)) {}
  ~Dll() {
    if (h_ != nullptr) FreeLibrary(h_);
  }
  Dll(const Dll&) = delete;
  Dll& operator=(const Dll&) = delete;

  [[nodiscard]] bool loaded() const { return h_ != nullptr; }
  [[nodiscard]] const void* find(const std::string& name) const {
    return reinterpret_cast<const void*>(GetProcAddress(h_, name.c_str()));
  }
  [[nodiscard]] const char* file() const { return file_; }

 private:
  const char* file_;
  HMODULE h_;
};

// The argument words of one call, as the JVM pushes them: a jlong takes two
// words, low half first; everything else one.
class Words {
 public:
  template <class... A>
  explicit Words(A... args) {
    (add(args), ...);
  }
  [[nodiscard]] const std::vector<std::uint32_t>& words() const { return w_; }

 private:
  void add(jlong v) {
    w_.push_back(static_cast<std::uint32_t>(v));
    w_.push_back(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) >> 32));
  }
  void add(jint v) { w_.push_back(static_cast<std::uint32_t>(v)); }
  template <class P>
  requires std::is_pointer_v<P> || std::is_null_pointer_v<P>
  void add(P p) { w_.push_back(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p))); }
  std::vector<std::uint32_t> w_;
};

// One library as the JVM sees it: calls by method name with the JNIEnv of the
// calling thread and a null class, checking the decorated name's argument
// size against the words pushed and the stack pointer around the call.
class Library {
 public:
  Library(const char* file, const char* cls) : dll_(file), cls_(cls) {}
  [[nodiscard]] bool loaded() const { return dll_.loaded(); }

  template <class... A>
  std::uint64_t call(JNIEnv* env, const char* method, A... args) {
    const Words w(env, static_cast<jclass>(nullptr), args...);
    const std::string full = std::string(cls_) + "_" + method;
    const std::string name =
        decorated(Export{dll_.file(), full.c_str(), static_cast<int>(w.words().size() * 4)});
    const void* fn = dll_.find(name);
    if (fn == nullptr) {
      ADD_FAILURE() << dll_.file() << " has no export " << name;
      return 0;
    }
    std::int32_t drift = 0;
    const std::uint64_t r =
        zelk_stack_call(fn, w.words().data(), static_cast<std::uint32_t>(w.words().size()), &drift);
    EXPECT_EQ(drift, 0) << name << " moved the stack pointer by " << drift
                        << " bytes: it does not remove its own arguments (not standard-call)";
    return r;
  }
  template <class... A>
  jint callInt(JNIEnv* env, const char* method, A... args) {
    return static_cast<jint>(static_cast<std::uint32_t>(call(env, method, args...)));
  }
  template <class... A>
  jbyteArray callArray(JNIEnv* env, const char* method, A... args) {
    return reinterpret_cast<jbyteArray>(
        static_cast<std::uintptr_t>(static_cast<std::uint32_t>(call(env, method, args...))));
  }
  template <class... A>
  jlong callLong(JNIEnv* env, const char* method, A... args) {
    return static_cast<jlong>(call(env, method, args...));
  }

 private:
  Dll dll_;
  const char* cls_;
};

// The probe program as a Windows path (drive Z: is the Unix root).
std::string probe() {
  std::string p = std::string("Z:") + ZELK_EXEC_PROBE;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

std::string currentDirectory() {
  char buf[MAX_PATH];
  const DWORD n = GetCurrentDirectoryA(sizeof buf, buf);
  return std::string(buf, n);
}

// A listening port of its own for each case (the machine runs nothing else).
constexpr jint kRoundTripPort = 47611;
constexpr jint kSetRoundTripPort = 47614;
constexpr jint kWatchdogPort = 47612;
constexpr jint kFailurePort = 47613;
constexpr jint kCallerMemoryPort = 47614;

// A connected pair: a listener and its accepted connection, and a client.
struct Pair {
  Library svr{kSvr, "zelkTcpSvr"};
  Library cli{kCli, "zelkTcpCli"};
  fakejni::Env env;
  jint listener = 0, conn = 0, client = 0;

  void open(jint port, jint seconds) {
    ASSERT_TRUE(svr.loaded() && cli.loaded());
    JNIEnv* jni = env.jni();
    listener = svr.callInt(jni, "jnSvInit", port);
    ASSERT_NE(listener, 0);
    jint accepted = 0;
    std::thread accepter([&] {
      fakejni::Env own;
      accepted = svr.callInt(own.jni(), "jnSvAccept", listener);
    });
    client = cli.callInt(jni, "jnClInit", jint{5});
    EXPECT_NE(client, 0);
    EXPECT_EQ(cli.callInt(jni, "jnClGetAddr", client, env.array("127.0.0.1")), 0);
    EXPECT_EQ(cli.callInt(jni, "jnClConnect", client, port, seconds), 0);
    accepter.join();
    conn = accepted;
    ASSERT_NE(conn, 0);
  }
  ~Pair() {
    JNIEnv* jni = env.jni();
    if (client != 0) {
      EXPECT_EQ(cli.callInt(jni, "jnClClose", client), 0);
      EXPECT_EQ(cli.callInt(jni, "jnClTerm", client), 0);
    }
    if (conn != 0) {
      EXPECT_EQ(svr.callInt(jni, "jnSvClose", conn), 0);
    }
    if (listener != 0) svr.callInt(jni, "jnSvTerm", listener);
  }
};

TEST(DllCall, EveryDecoratedNameResolves) {
  for (const char* file : {kSvr, kCli, kExec}) {
    Dll dll(file);
    ASSERT_TRUE(dll.loaded()) << "LoadLibrary(" << file << ") failed: " << GetLastError();
    for (const Export& e : kExports) {
      if (std::string(e.dll) != file) continue;
      EXPECT_NE(dll.find(decorated(e)), nullptr) << file << ": " << decorated(e);
    }
    EXPECT_NE(dll.find(kOnLoad), nullptr) << file << ": " << kOnLoad;
  }
}

// The readiness set's exports through the DLL: a frame reported by the set,
// received and answered; the wake and the end.
TEST(DllCall, ReadinessSetRoundTrip) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.open(kSetRoundTripPort, 30));
  JNIEnv* jni = p.env.jni();
  const jint set = p.svr.callInt(jni, "jnSvSetInit", jint{0}, jint{0});
  ASSERT_NE(set, 0);
  EXPECT_EQ(p.svr.callInt(jni, "jnSvSetAdd", set, p.conn), 0);
  EXPECT_EQ(p.cli.callInt(jni, "jnClSend", p.client, p.env.array("set"), jint{3}), 0);
  jintArray ready = p.env.intArray(4);
  jint n = 0;
  for (int i = 0; i < 50 && n == 0; ++i)
    n = p.svr.callInt(jni, "jnSvSetWait", set, ready, jint{200});
  ASSERT_EQ(n, 1);
  EXPECT_EQ(p.env.ints(ready).at(0), p.conn);
  jbyteArray got = p.svr.callArray(jni, "jnSvRecv", p.conn);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(p.env.text(got), "set");
  EXPECT_EQ(p.svr.callInt(jni, "jnSvSend", p.conn, p.env.array("ok"), jint{2}), 0);
  jbyteArray answer = p.cli.callArray(jni, "jnClRecv", p.client);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(p.env.text(answer), "ok");
  EXPECT_EQ(p.svr.callInt(jni, "jnSvSetWake", set), 0);
  EXPECT_EQ(p.svr.callInt(jni, "jnSvSetWait", set, ready, jint{-1}), 0);
  EXPECT_EQ(p.svr.callInt(jni, "jnSvSetTerm", set), 0);
}

// A listener on loopback at a port the system picks, a client with a limit
// of 200 ms and one attempt: the silent server's receive ends by the limit.
// A text that is no address is refused, its step coming back whole.
TEST(DllCall, ListenAtAPickedPortAndShortClientLimits) {
  Library svr{kSvr, "zelkTcpSvr"};
  Library cli{kCli, "zelkTcpCli"};
  ASSERT_TRUE(svr.loaded() && cli.loaded());
  fakejni::Env env;
  JNIEnv* jni = env.jni();
  const jint listener = svr.callInt(jni, "jnSvInitAt", jint{0}, env.array("127.0.0.1"));
  ASSERT_NE(listener, 0);
  const jint port = svr.callInt(jni, "jnSvPort", listener);
  ASSERT_GT(port, 0);
  jint conn = 0;
  std::thread accepter([&] {
    fakejni::Env own;
    conn = svr.callInt(own.jni(), "jnSvAccept", listener);
  });
  const jint client = cli.callInt(jni, "jnClInit", jint{5});
  ASSERT_NE(client, 0);
  EXPECT_EQ(cli.callInt(jni, "jnClGetAddr", client, env.array("127.0.0.1")), 0);
  // The limit guards the connect too, which this slow machine may take
  // longer than 200 ms over: another go then (the accept waits for one).
  jint connected = -1;
  for (int go = 0; go < 10 && connected != 0; ++go) {
    connected = cli.callInt(jni, "jnClConnectWith", client, port, jint{200}, jint{1}, jint{0});
  }
  EXPECT_EQ(connected, 0);
  accepter.join();
  EXPECT_NE(conn, 0);
  EXPECT_EQ(cli.callArray(jni, "jnClRecv", client), nullptr);
  EXPECT_EQ(cli.callLong(jni, "jnClLastFailure", client) >> 32, 8) << "the time-out";
  EXPECT_EQ(cli.callInt(jni, "jnClConnectWith", client, port, jint{0}, jint{1}, jint{0}), -2);
  cli.callInt(jni, "jnClTerm", client);
  svr.callInt(jni, "jnSvClose", conn);
  svr.callInt(jni, "jnSvTerm", listener);

  EXPECT_EQ(svr.callInt(jni, "jnSvInitAt", jint{0}, env.array("localhost")), 0);
  EXPECT_EQ(svr.callLong(jni, "jnSvLastFailure", jint{0}), jlong{39} << 32);
  EXPECT_EQ(svr.callInt(jni, "jnSvPort", jint{0}), -1);
}

// The load function of each library, called as the JVM calls it: with a
// virtual machine that gives this thread no JNIEnv, it reads the log
// directory from the environment; the server's next line goes there.
jint JNICALL noEnv(JavaVM*, void** env, jint) {
  *env = nullptr;
  return JNI_EDETACHED;
}

// Calls a library's JNI_OnLoad as the JVM does; its result.
jint onLoad(const Dll& dll, JavaVM* vm) {
  const void* fn = dll.find(kOnLoad);
  if (fn == nullptr) {
    ADD_FAILURE() << dll.file() << " has no " << kOnLoad;
    return 0;
  }
  const std::uint32_t words[] = {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(vm)),
                                 0};
  std::int32_t drift = 0;
  const auto r = static_cast<jint>(zelk_stack_call(fn, words, 2, &drift));
  EXPECT_EQ(drift, 0) << dll.file() << ": JNI_OnLoad is not standard-call";
  return r;
}

TEST(DllCall, TheLoadReadsTheLogDirectoryFromTheEnvironment) {
  JNIInvokeInterface_ functions{};
  functions.GetEnv = noEnv;
  JavaVM vm{&functions};
  const std::string dir = currentDirectory() + "\\logs-at-load";
  CreateDirectoryA(dir.c_str(), nullptr);
  DeleteFileA((dir + "\\svrError.log").c_str());  // an earlier run's
  ASSERT_TRUE(SetEnvironmentVariableA("ZELK_LOG_DIR", dir.c_str()));
  // Each library stays loaded from its load to its use.
  const Dll svrDll(kSvr), cliDll(kCli), execDll(kExec);
  for (const Dll* dll : {&svrDll, &cliDll, &execDll}) {
    ASSERT_TRUE(dll->loaded()) << dll->file();
    EXPECT_EQ(onLoad(*dll, &vm), JNI_VERSION_1_6) << dll->file();
  }
  Library svr{kSvr, "zelkTcpSvr"};
  fakejni::Env env;
  EXPECT_EQ(svr.callInt(env.jni(), "jnSvInitAt", jint{0}, env.array("no address")), 0);
  const DWORD attributes = GetFileAttributesA((dir + "\\svrError.log").c_str());
  EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << "no svrError.log in " << dir;
  // Each library reports the directory it writes to, and that it can.
  struct Reporter {
    Library lib;
    const char* dirCall;
    const char* errorCall;
  };
  Reporter reporters[] = {{{kSvr, "zelkTcpSvr"}, "jnSvLogDir", "jnSvLogDirError"},
                          {{kCli, "zelkTcpCli"}, "jnClLogDir", "jnClLogDirError"},
                          {{kExec, "zelkExec"}, "jnLogDir", "jnLogDirError"}};
  for (Reporter& r : reporters) {
    jbyteArray shown = r.lib.callArray(env.jni(), r.dirCall);
    ASSERT_NE(shown, nullptr) << r.dirCall;
    EXPECT_EQ(env.text(shown), dir) << r.dirCall;
    EXPECT_EQ(r.lib.callInt(env.jni(), r.errorCall), 0) << r.errorCall;
  }
  // A directory that is not there: the load says so, and so does each library.
  ASSERT_TRUE(SetEnvironmentVariableA("ZELK_LOG_DIR", (dir + "\\not-there").c_str()));
  for (const Dll* dll : {&svrDll, &cliDll, &execDll}) onLoad(*dll, &vm);
  for (Reporter& r : reporters) {
    EXPECT_EQ(r.lib.callInt(env.jni(), r.errorCall), ERROR_FILE_NOT_FOUND) << r.errorCall;
  }
  // Loaded again with the variable unset: the current directory.
  SetEnvironmentVariableA("ZELK_LOG_DIR", nullptr);
  for (const Dll* dll : {&svrDll, &cliDll, &execDll}) onLoad(*dll, &vm);
  for (Reporter& r : reporters) {
    EXPECT_EQ(env.text(r.lib.callArray(env.jni(), r.dirCall)), "") << r.dirCall;
  }
}

// Every export of the server and the client library, once each, on a round
// trip over loopback.
TEST(DllCall, ServerAndClientRoundTrip) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.open(kRoundTripPort, 30));
  JNIEnv* jni = p.env.jni();
  EXPECT_EQ(p.cli.callInt(jni, "jnClSend", p.client, p.env.array("hello"), jint{5}), 0);
  EXPECT_EQ(p.svr.callInt(jni, "jnSvSelect", p.conn), 0);
  jbyteArray got = p.svr.callArray(jni, "jnSvRecv", p.conn);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(p.env.text(got), "hello");
  EXPECT_EQ(p.svr.callInt(jni, "jnSvGetComp", p.conn), 5);
  EXPECT_EQ(p.svr.callInt(jni, "jnSvSend", p.conn, p.env.array("answer"), jint{6}), 0);
  jbyteArray answer = p.cli.callArray(jni, "jnClRecv", p.client);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(p.env.text(answer), "answer");
  EXPECT_EQ(p.cli.callInt(jni, "jnClGetComp", p.client), 5);
}

// The transfers with the caller's memory, each way and of both kinds: the
// jlong results come back whole (the kept bit lies above the low word).
TEST(DllCall, TransfersWithTheCallersMemory) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.open(kCallerMemoryPort, 30));
  JNIEnv* jni = p.env.jni();
  const jlong kKept = jlong{1} << 40;
  std::string out = "..hello..";
  jobject from = p.env.directBuffer(out.data(), static_cast<jlong>(out.size()));
  EXPECT_EQ(p.cli.callInt(jni, "jnClSendDirect", p.client, from, jint{2}, jint{5}), 0);
  EXPECT_EQ(p.cli.callInt(jni, "jnClSendFrom", p.client, p.env.array("xxworld"), jint{2}, jint{5}),
            0);
  std::string mem(8, '-');
  jobject into = p.env.directBuffer(mem.data(), static_cast<jlong>(mem.size()));
  EXPECT_EQ(p.svr.callLong(jni, "jnSvRecvDirect", p.conn, into, jint{1}, jint{4}), kKept | 5);
  EXPECT_EQ(p.svr.callLong(jni, "jnSvRecvDirect", p.conn, into, jint{1}, jint{5}),
            (jlong{5} << 32) | 5);
  EXPECT_EQ(mem, "-hello--");
  jbyteArray arr = p.env.array("--------");
  EXPECT_EQ(p.svr.callLong(jni, "jnSvRecvInto", p.conn, arr, jint{3}, jint{5}),
            (jlong{5} << 32) | 5);
  EXPECT_EQ(p.env.text(arr), "---world");

  EXPECT_EQ(p.svr.callInt(jni, "jnSvSendFrom", p.conn, p.env.array("answer"), jint{0}, jint{6}), 0);
  EXPECT_EQ(p.svr.callInt(jni, "jnSvSendDirect", p.conn, from, jint{0}, jint{9}), 0);
  EXPECT_EQ(p.svr.callInt(jni, "jnSvSendDirect", p.conn, from, jint{0}, jint{70000}), -2);
  EXPECT_EQ(p.cli.callLong(jni, "jnClRecvInto", p.client, arr, jint{0}, jint{8}),
            (jlong{5} << 32) | 6);
  EXPECT_EQ(p.env.text(arr).substr(0, 6), "answer");
  std::string back(9, ' ');
  jobject backBuf = p.env.directBuffer(back.data(), 9);
  EXPECT_EQ(p.cli.callLong(jni, "jnClRecvDirect", p.client, backBuf, jint{0}, jint{9}),
            (jlong{5} << 32) | 9);
  EXPECT_EQ(back, out);
  EXPECT_EQ(p.cli.callLong(jni, "jnClRecvInto", p.client, nullptr, jint{0}, jint{1}), jlong{-2});
  EXPECT_EQ(p.env.pending(), fakejni::Exception::None);
}

// The process library's four functions; handles are jlong (two words each
// way) and must come back whole, -1 included.
TEST(DllCall, ProcessExports) {
  Library exec(kExec, "zelkExec");
  ASSERT_TRUE(exec.loaded());
  fakejni::Env env;
  JNIEnv* jni = env.jni();
  const std::string dir = currentDirectory();
  auto start = [&](const std::string& command) {
    return exec.callLong(jni, "jnExecute", env.array(command), static_cast<jint>(command.size()),
                         env.array(dir), static_cast<jint>(dir.size()));
  };

  EXPECT_EQ(exec.callInt(jni, "jnSystem", env.array("exit 3"), jint{6}), 3);
  EXPECT_EQ(start("zelk-no-such-program.exe"), jlong{-1});

  const jlong quick = start(probe() + " sleep 0 7");
  ASSERT_GT(quick, 0);
  EXPECT_EQ(exec.callInt(jni, "jnWait", quick, jint{20000}), 7);

  const jlong slow = start(probe() + " sleep 60000 0");
  ASSERT_GT(slow, 0);
  EXPECT_EQ(exec.callInt(jni, "jnWait", slow, jint{100}), -9999);
  EXPECT_EQ(exec.callInt(jni, "jnTerm", slow), 555);
  // The handle -1 is refused by both, not cut to a different handle.
  EXPECT_EQ(exec.callInt(jni, "jnWait", jlong{-1}, jint{0}), 125);
  EXPECT_EQ(exec.callInt(jni, "jnTerm", jlong{-1}), 125);
}

// The failure exports: a failed start and an invalid length each leave a
// step and an error that come back whole through the jlong (edx:eax), with
// the line and the system's text as arrays.
TEST(DllCall, FailureExports) {
  Library exec(kExec, "zelkExec");
  ASSERT_TRUE(exec.loaded());
  fakejni::Env env;
  JNIEnv* jni = env.jni();
  const std::string dir = currentDirectory();
  const std::string missing = "zelk-no-such-program.exe";
  EXPECT_EQ(exec.callLong(jni, "jnExecute", env.array(missing), static_cast<jint>(missing.size()),
                          env.array(dir), static_cast<jint>(dir.size())),
            jlong{-1});
  EXPECT_EQ(exec.callLong(jni, "jnLastFailure"), (jlong{1} << 32) | ERROR_FILE_NOT_FOUND);
  jbyteArray line = exec.callArray(jni, "jnFailureLine");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(env.text(line), "(err)zelkExec:exExecute() CreateProcess() failed:2 ");
  jbyteArray text = exec.callArray(jni, "jnErrorText", jint{ERROR_FILE_NOT_FOUND});
  ASSERT_NE(text, nullptr);
  EXPECT_FALSE(env.text(text).empty());

  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.open(kFailurePort, 30));
  // An empty message goes out as a header alone, which the server refuses.
  EXPECT_EQ(p.cli.callInt(jni, "jnClSend", p.client, env.array("x"), jint{0}), 0);
  EXPECT_EQ(p.svr.callArray(jni, "jnSvRecv", p.conn), nullptr);
  EXPECT_EQ(p.svr.callLong(jni, "jnSvLastFailure", p.conn), jlong{4} << 32);
  jbyteArray svrLine = p.svr.callArray(jni, "jnSvFailureLine", p.conn);
  ASSERT_NE(svrLine, nullptr);
  EXPECT_EQ(env.text(svrLine).substr(17), ":cpmTcpFunc:tcpRecv() invalid recvlen(0)");
  EXPECT_EQ(p.cli.callLong(jni, "jnClLastFailure", p.client), jlong{0});
  EXPECT_EQ(p.cli.callArray(jni, "jnClFailureLine", p.client), nullptr);
  EXPECT_EQ(p.svr.callLong(jni, "jnSvLastFailure", jint{0}), jlong{0});
  EXPECT_NE(p.cli.callArray(jni, "jnClErrorText", jint{10061}), nullptr);
  EXPECT_NE(p.svr.callArray(jni, "jnSvErrorText", jint{10048}), nullptr);
}

// The watchdog's timer callback type as the system calls it: winmm calls a
// multimedia timer's callback standard-call with five arguments, through the
// pointer the platform layer casts to its own type. A callback that left the
// arguments would unbalance the system's timer thread (Wine happens to
// survive that, so the convention is checked here, not by a firing timer).
void PLAT_TIMERCALL countTick(unsigned id, unsigned msg, std::uintptr_t user, std::uintptr_t,
                              std::uintptr_t) {
  if (id == 7 && msg == 0) ++*reinterpret_cast<int*>(user);
}

TEST(DllCall, TimerCallbackRemovesItsArguments) {
  int ticks = 0;
  const plat::TimerProc proc = countTick;
  const Words w(jint{7}, jint{0}, &ticks, jint{0}, jint{0});
  std::int32_t drift = 0;
  zelk_stack_call(reinterpret_cast<const void*>(proc), w.words().data(),
                  static_cast<std::uint32_t>(w.words().size()), &drift);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(drift, 0) << "a plat::TimerProc moved the stack pointer by " << drift
                      << " bytes: PLAT_TIMERCALL is not the system's callback convention";
}

// A receive that no answer ends: the client's watchdog, a multimedia timer
// whose callback the system calls, fires at the 30 s limit and ends it.
TEST(DllCall, WatchdogFiresThroughTheSystemTimer) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.open(kWatchdogPort, 30));
  JNIEnv* jni = p.env.jni();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p.cli.callArray(jni, "jnClRecv", p.client), nullptr);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 29s);
  EXPECT_LT(waited, 90s);
}

}  // namespace
