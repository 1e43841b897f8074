/*
 * Finds the record types of both libraries in the generated descriptor pool. LibraryFiles keeps
 * the registered file names under either library prefix, sorted. AllRecordTypes builds each of
 * those files, collects its top-level messages and, through a stack, every nested message, drops
 * map entries and sorts the rest by full name.
 */
#include "Quorix/model/testing/record_types.h"

#include <algorithm>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>

namespace records::testing {

namespace pb = google::protobuf;

std::vector<std::string> LibraryFiles() {
  // The generated database knows every file registered at start-up, named or not.
  std::vector<std::string> all;
  pb::DescriptorPool::internal_generated_database()->FindAllFileNames(&all);
  std::vector<std::string> files;
  for (auto& name : all) {
    if (name.starts_with("Quorix/model/") || name.starts_with("Vantor/model/")) {
      files.push_back(std::move(name));
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<const pb::Descriptor*> AllRecordTypes() {
  std::vector<const pb::Descriptor*> types;
  std::vector<const pb::Descriptor*> pending;
  for (const auto& name : LibraryFiles()) {
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    // A name the pool cannot build is skipped rather than failing the whole list.
    if (file == nullptr) continue;
    for (int i = 0; i < file->message_type_count(); ++i) pending.push_back(file->message_type(i));
  }
  while (!pending.empty()) {
    const pb::Descriptor* d = pending.back();
    pending.pop_back();
    for (int i = 0; i < d->nested_type_count(); ++i) pending.push_back(d->nested_type(i));
    // Map entries are the synthetic key/value types behind map fields, not records.
    if (!d->options().map_entry()) types.push_back(d);
  }
  std::sort(types.begin(), types.end(),
            [](auto* a, auto* b) { return a->full_name() < b->full_name(); });
  return types;
}

}  // namespace records::testing
