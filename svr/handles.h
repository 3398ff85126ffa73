// zelkSvr's handles: the kinds of record the server's exports hand to Java
// and the one way each is registered and finished. Every export file of the
// library takes its records from here.
#pragma once

#include <jni.h>

#include "core/failure.h"
#include "jni/registry.h"

namespace zelk::svr {

// The kinds a handle of this library names (registry kinds; a lease of one
// kind never yields a record of another).
enum Kind { kListener = 1, kConnection = 2, kReadySet = 3 };

// The process's handle table (zelk::processRegistry); null when it could not
// be allocated. Any thread.
[[nodiscard]] HandleRegistry* handles();

// A handle for rec of the given kind, finished by fin once retired and no
// call is inside; 0 when none can be had, after a line in the log (message,
// with the count of live handles, or -1 when the table could not be
// allocated) whose cause is kept as step for the calling thread. Any thread.
[[nodiscard]] jint addHandle(void* rec, int kind, Finalizer fin, core::FailStep step,
                             const char* message);

// Finalizers. A listener: releases the record, then ends its start-up of
// the socket library (ending the last start-up first would leave the close
// to a library that has already dropped every socket of the process). A
// connection: half-closes, closes and releases the record.
void finishListener(void* rec);
void finishConnection(void* rec);
// A readiness set (svr/readyset.h): closes the connections still in it and
// frees it.
void finishReadySet(void* set);

}  // namespace zelk::svr
