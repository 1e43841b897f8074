#include "Quorix/pkg/devices/devices.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace devices = Quorix::devices;
namespace errors = platform::errors;
namespace model = Quorix::model;

// A device known by its label, with an ID that several labels may share. It records its closes.
class Labelled : public devices::Device {
 public:
  Labelled(std::string label, std::string id, std::vector<std::string>* closed)
      : label(std::move(label)), id_(std::move(id)), closed_(closed) {}

  std::string ID() override {
    if (asked) ++*asked;
    return id_;
  }
  errors::Error Close() override {
    closed_->push_back(label);
    return errors::New("close fails, and Refresh does not care");
  }

  errors::Error Cancel() override { return {}; }
  errors::Result<model::Capabilities> Capabilities() override { return model::Capabilities(); }
  errors::Result<std::vector<model::Image>> Capture() override {
    return errors::Fail(devices::ErrNotImplemented);
  }
  errors::Result<model::Description> Description() override { return model::Description(); }
  errors::Result<model::Fingerprint> GetTemplate() override {
    return errors::Fail(devices::ErrNotSupported);
  }
  errors::Error LedConfig() override { return devices::ErrNotImplemented; }
  errors::Error LedControl() override { return devices::ErrNotImplemented; }
  errors::Error Open() override { return {}; }
  errors::Error Reset() override { return devices::ErrNotImplemented; }
  errors::Error StartStream() override { return devices::ErrNotImplemented; }
  errors::Result<model::State> State() override { return model::STATE_READY; }
  errors::Error StopStream() override { return devices::ErrNotImplemented; }
  errors::Error StreamImage() override { return devices::ErrNotImplemented; }

  std::string label;
  int* asked = nullptr;  // counts ID calls when set

 private:
  std::string id_;
  std::vector<std::string>* closed_;
};

// Labels: the first letter is the ID, so A and A2 share one.
struct RefreshCase {
  const char* name;
  std::vector<std::string> old, fresh;
  std::vector<std::string> list;            // labels of the merged list, in order
  std::map<std::string, std::string> byID;  // ID -> label
  std::vector<std::string> closed;
};

const RefreshCase kCases[] = {
    {"nothing held", {}, {"A", "B"}, {"A", "B"}, {{"A", "A"}, {"B", "B"}}, {}},
    {"same ID keeps the old object, maps the new", {"A"}, {"A2"}, {"A"}, {{"A", "A2"}}, {}},
    {"gone device dropped, not closed", {"A", "B"}, {"B2"}, {"B"}, {{"B", "B2"}}, {}},
    {"empty enumeration closes all in order", {"A", "B"}, {}, {}, {}, {"A", "B"}},
    {"empty on both sides", {}, {}, {}, {}, {}},
    {"duplicate IDs in the fresh list", {}, {"C1", "C2"}, {"C1"}, {{"C", "C2"}}, {}},
    {"different ID replaces", {"A"}, {"D"}, {"D"}, {{"D", "D"}}, {}},
    {"old order kept, new ones appended",
     {"B", "A"},
     {"C", "A2", "B2"},
     {"B", "A", "C"},
     {{"A", "A2"}, {"B", "B2"}, {"C", "C"}},
     {}},
    {"old duplicates both kept while listed", {"A", "A2"}, {"A3"}, {"A", "A2"}, {{"A", "A3"}}, {}},
};

TEST(RefreshTest, Table) {
  for (const RefreshCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> closed;
    auto make = [&](const std::vector<std::string>& labels) {
      std::vector<devices::DevicePtr> out;
      for (const auto& l : labels)
        out.push_back(std::make_shared<Labelled>(l, l.substr(0, 1), &closed));
      return out;
    };
    auto old = make(c.old);
    auto fresh = make(c.fresh);
    // Keep the objects to check identity: the result must hold these very objects.
    auto oldCopy = old;

    auto [list, byID] = devices::Refresh(std::move(old), fresh);

    std::vector<std::string> labels;
    for (const auto& d : list) labels.push_back(static_cast<Labelled&>(*d).label);
    EXPECT_EQ(labels, c.list);
    std::map<std::string, std::string> mapped;
    for (const auto& [id, d] : byID) mapped[id] = static_cast<Labelled&>(*d).label;
    EXPECT_EQ(mapped, c.byID);
    EXPECT_EQ(closed, c.closed);

    for (const auto& d : list) {
      bool fromInputs = std::find(oldCopy.begin(), oldCopy.end(), d) != oldCopy.end() ||
                        std::find(fresh.begin(), fresh.end(), d) != fresh.end();
      EXPECT_TRUE(fromInputs) << "result holds an object that was given in neither list";
    }
  }
}

TEST(RefreshTest, OldObjectStaysInListNewOneInMap) {
  std::vector<std::string> closed;
  auto a = std::make_shared<Labelled>("A", "same", &closed);
  auto a2 = std::make_shared<Labelled>("A2", "same", &closed);
  auto [list, byID] = devices::Refresh({a}, {a2});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], a);
  EXPECT_EQ(byID.at("same"), a2);
}

// Each ID call is a debug entry of a reader: every pair is compared, each time with both IDs
// asked afresh, and each device of the fresh list is asked once more for its map entry.
TEST(RefreshTest, EveryPairIsComparedWithFreshIDs) {
  std::vector<std::string> closed;
  int asked = 0;
  auto make = [&](const char* label) {
    auto d = std::make_shared<Labelled>(label, std::string(1, label[0]), &closed);
    d->asked = &asked;
    return d;
  };
  std::vector<devices::DevicePtr> old{make("A"), make("B")}, fresh{make("B2"), make("C")};
  auto [list, byID] = devices::Refresh(std::move(old), fresh);
  ASSERT_EQ(list.size(), 2u);  // B and C
  // Merge: B2 against A and B, C against A and B (B2 was not appended): 4 pairs. Map: 2 calls.
  // Prune: A, B and C each against B2 and C: 6 pairs.
  EXPECT_EQ(asked, 4 * 2 + 2 + 6 * 2);
}

TEST(ErrorsTest, FixedTextsComparedByIdentity) {
  EXPECT_EQ(devices::ErrNotImplemented.Text(), "not implemented");
  EXPECT_EQ(devices::ErrNotSupported.Text(), "not supported");
  EXPECT_TRUE(
      errors::Is(errors::Wrap("led", devices::ErrNotImplemented), devices::ErrNotImplemented));
  EXPECT_FALSE(errors::Is(errors::New("not implemented"), devices::ErrNotImplemented));
}

}  // namespace
