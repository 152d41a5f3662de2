#pragma once
#include <cstddef>
#include <string>

// The page's files, built into the binary (tools/web/embed.cmake writes their bytes into a
// generated source at build time): our own page files and the charting library.
namespace web {

struct Asset {
  const char* name;  // e.g. "site.js"
  const char* type;  // its Content-Type
  const unsigned char* data;
  size_t size;
};

// The asset of that name, or nullptr.
const Asset* find_asset(const std::string& name);

}  // namespace web
