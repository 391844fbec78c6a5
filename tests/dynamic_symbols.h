// The names a shared library puts in its dynamic symbol table, as `nm -D --defined-only` lists
// them: what a host that loads the library can bind by name. The component tests compare them
// with the list of exports each component owes its callers.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace qv_symbols {

inline std::set<std::string> defined_dynamic_symbols(const std::string& library) {
  const std::string command = std::string(QV_NM) + " -D --defined-only --format=just-symbols '" + library + "'";
  std::set<std::string> names;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string name(line);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    // A versioned symbol is listed as name@version.
    names.insert(name.substr(0, name.find('@')));
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  // A table that could not be read is not an empty export list.
  EXPECT_FALSE(names.empty()) << command;
  return names;
}

// "" when the table holds exactly the listed names; otherwise the names on one side only, so that
// a failure shows them rather than two long sets.
inline std::string difference_from_list(const std::set<std::string>& table, const std::set<std::string>& list) {
  std::string missing, extra;
  for (const std::string& name : list) {
    if (table.count(name) == 0) missing += " " + name;
  }
  for (const std::string& name : table) {
    if (list.count(name) == 0) extra += " " + name;
  }
  std::string out;
  if (!missing.empty()) out += "missing:" + missing;
  if (!extra.empty()) out += std::string(out.empty() ? "" : "; ") + "not on the list:" + extra;
  return out;
}

}  // namespace qv_symbols
