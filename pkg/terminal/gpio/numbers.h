// The controller's pin numbers. The door outputs and the sensor are the access loop's; the door
// contacts and request-to-exit buttons are door supervision's and are used only when mapped.
#pragma once

#include <array>
#include <charconv>
#include <string_view>

namespace terminal::gpio {

inline constexpr int kSignal = 54;                       // output: readiness and the release code
inline constexpr int kEntryEnter = 66, kExitEnter = 67;  // outputs: release the door
inline constexpr int kEntryConfirm = 71, kExitConfirm = 72;  // outputs: a passage was seen
inline constexpr int kEntryInput = 69, kExitInput = 73;      // inputs: role inputs (held, not read)
inline constexpr int kSensor = 70;                           // input: the passage sensor
inline constexpr int kEntryDoor = 74, kExitDoor = 75;        // inputs: door contacts, active open
inline constexpr int kEntryExitRequest = 76, kExitExitRequest = 77;  // inputs: request-to-exit

inline constexpr std::array<int, 5> kOutputs = {kSignal, kEntryEnter, kExitEnter, kEntryConfirm,
                                                kExitConfirm};
// The inputs the access loop uses; a hardware driver warns when one is not mapped.
inline constexpr std::array<int, 3> kLoopInputs = {kEntryInput, kSensor, kExitInput};
// Door supervision's inputs: optional.
inline constexpr std::array<int, 4> kDoorInputs = {kEntryDoor, kExitDoor, kEntryExitRequest,
                                                   kExitExitRequest};

constexpr bool IsOutput(int number) {
  for (int n : kOutputs) {
    if (n == number) return true;
  }
  return false;
}

constexpr bool IsKnown(int number) {
  if (IsOutput(number)) return true;
  for (int n : kLoopInputs) {
    if (n == number) return true;
  }
  for (int n : kDoorInputs) {
    if (n == number) return true;
  }
  return false;
}

// The pin number text names, whole and in decimal; -1 when it names none.
inline int ParsePinNumber(std::string_view text) {
  int number = -1;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), number);
  return err == std::errc() && end == text.data() + text.size() && number >= 0 ? number : -1;
}

}  // namespace terminal::gpio
