// zelkCli's handles: the client record the exports hand to Java and the one
// way it is registered and finished. Every export file of the library takes
// its records from here.
#pragma once

#include <jni.h>

#include "core/failure.h"
#include "jni/registry.h"

namespace zelk::cli {

// The kind a handle of this library names (a registry kind).
inline constexpr int kClient = 1;

// The process's handle table (zelk::processRegistry); null when it could not
// be allocated. Any thread.
[[nodiscard]] HandleRegistry* handles();

// A handle for rec of the given kind, finished by fin once retired and no
// call is inside; 0 when none can be had, after a line in the log (message,
// with the count of live handles, or -1 when the table could not be
// allocated) whose cause is kept as step for the calling thread. Any thread.
[[nodiscard]] jint addHandle(void* rec, int kind, Finalizer fin, core::FailStep step,
                             const char* message);

// The client's finalizer: releases the record, then ends its start-up of
// the socket library (the close may be left to a call still inside with the
// record, which must find the library still started).
void finishClient(void* rec);

}  // namespace zelk::cli
