#include <new>
#include <stdexcept>

#include "report/internal.h"

namespace valmor::report::internal {

namespace {

// pack, with memory that runs out told as an error that names the file.
base::Result<Packed> packOne(PackFunc pack, const std::string& file, base::fs::FileTypes types,
                             std::string& in, std::string& out) {
  try {
    return pack(file, types, in, out);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return outOfMemory(file);
}

}  // namespace

base::Result<int64_t> packFiles(const PathList& files, PackFunc pack, base::Spool& body) {
  std::string in, out;
  int64_t results = 0;
  for (size_t i = 0; i < files.size(); i++) {
    const std::string file(files[i]);
    base::Result<Packed> packed = packOne(pack, file, readableTypes(files.flags(i)), in, out);
    if (!packed.ok()) return packed.error();
    if (body.Write(packed->payload) || body.Write("\n")) return outOfMemory(file);
    results += packed->results;
  }
  return results;
}

}  // namespace valmor::report::internal
