/*
 * Checks that ReaderID gives fixed name-based UUIDs for port names, and that any change in the
 * name's bytes changes the ID.
 */
#include "pkg/terminal/tty/identity.h"

#include <gtest/gtest.h>

namespace {

namespace tty = terminal::tty;

// Expected values from Python: uuid.uuid5(uuid.UUID(int=0), name).
struct IDCase {
  std::string name;
  std::string id;
};
const IDCase kIDs[] = {
    {"COM3", "a6eaf47c-7867-5235-9ff1-6d4cf6433e18"},
    {"/dev/ttyACM0", "657d9093-775a-5432-9420-ff1456f5a13f"},
    {"/dev/serial/by-id/usb-Scanner_0001-if00", "8f230e9a-0480-5aa6-935a-fdab4e680f5e"},
    {"/dev/pts/7", "4368a54d-6eaf-5503-a031-9c01e42d675f"},
    {"", "e129f27c-5103-5c5c-844b-cdf0a15e160d"},
    {"\xc3\xa9", "ed49db43-7e04-576f-8b0f-7b95da62fc9c"},  // the name's bytes, as UTF-8
};

TEST(ReaderIDTest, Version5UnderNilNamespace) {
  for (const auto& c : kIDs) EXPECT_EQ(tty::ReaderID(c.name), c.id) << c.name;
}

// Letter case and a trailing space change the ID; the string type passed in does not.
TEST(ReaderIDTest, DependsOnTheExactName) {
  EXPECT_NE(tty::ReaderID("COM3"), tty::ReaderID("com3"));
  EXPECT_NE(tty::ReaderID("/dev/ttyACM0"), tty::ReaderID("/dev/ttyACM0 "));
  EXPECT_EQ(tty::ReaderID("COM3"), tty::ReaderID(std::string("COM3")));
}

}  // namespace
