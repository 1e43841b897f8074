// The audit trail of a door: one info entry per code a reader sent, saying what became of it, so
// that grants leave a trace at the Info level without the whole code.
//
//   {..."level":"info",...,"role":"entry","direction":1,"decision":"granted","user":"Ann Lee",
//    "latency":12.345678,"code":"******1234","message":"access"}  (latency in milliseconds)
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "model/model.h"
#include "pkg/observe/observe.h"

namespace controller {

// "Ann Lee": the name and surname of the user an answer names, or empty when it names none.
std::string UserName(const model::AccessResponse& answer);

// Writes the entry for one decision at the reader serving direction and reports it to observe.
// answer and latency are the events server's, when it was asked; the code is masked.
void Audit(int direction, observe::Decision decision, std::string_view code,
           const model::AccessResponse* answer = nullptr,
           std::optional<std::chrono::nanoseconds> latency = std::nullopt);

}  // namespace controller
