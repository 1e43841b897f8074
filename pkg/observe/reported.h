// The reported state itself, kept by observe.cpp. Not for callers: they report through observe.h
// and read copies through state.h; the test hook (pkg/observe/testing/state.h) clears it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "pkg/observe/state.h"

namespace observe::detail {

// Every report holds the lock for a few assignments only; readers of the state copy it out (Take)
// and format without it.
struct State {
  std::mutex mu;
  std::map<std::string, ReaderView, std::less<>> readers;
  ExchangeView exchange;
  HeartbeatView heartbeat;
  std::map<std::string, Door, std::less<>> doors;  // by side
};

State& state();

}  // namespace observe::detail
