#include "base/fs_copy.h"

namespace valmor::base::fs {

// No memory file to copy into here: files are read as usual.

MappedCopy::~MappedCopy() = default;

void MappedCopy::Unmap() {}

Error MappedCopy::Empty(const File&) { return Error(); }

std::optional<Result<std::string_view>> MappedCopy::Load(File&) { return std::nullopt; }

std::optional<Error> MappedCopy::Stream(File&, const Consume&) { return std::nullopt; }

}  // namespace valmor::base::fs
