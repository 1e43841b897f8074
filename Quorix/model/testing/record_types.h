// The record types of both record libraries, found in the generated pool, for tests and fuzz
// targets that must cover every type without naming them.
#pragma once

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace records::testing {

// Names of the descriptor files of both libraries ("Quorix/model/..." and "Vantor/model/..."),
// sorted, as registered in the generated pool.
std::vector<std::string> LibraryFiles();

// Every record type of those files, nested ones included and map entries left out, sorted by full
// name so that an index picks the same type in every run.
std::vector<const google::protobuf::Descriptor*> AllRecordTypes();

}  // namespace records::testing
