#include "base/fs_copy.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fs_testing.h"

namespace valmor::base::fs {
namespace {

// One copy reused: each load shows exactly its file's bytes from where the
// reading stood, whatever a longer file before it left in the memory file.
TEST(MappedCopy, EachLoadIsItsFileFromWhereItsReadingStands) {
  TempDir dir;
  std::string big;
  for (int i = 0; big.size() < (size_t{3} << 20); i++) big += std::to_string(i) + ";";
  const struct {
    std::string content;
    size_t skip;  // read first, the usual way
  } cases[] = {{big, 0}, {"short", 0}, {"", 0}, {big, 4097}, {"<?xml?><a/>", 7}};
  MappedCopy copy;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    Result<File> file = File::Open(dir.Write("f" + std::to_string(n++), c.content));
    ASSERT_TRUE(file.ok());
    std::string head;
    ASSERT_EQ(*file->Append(head, c.skip), c.skip);
    std::optional<Result<std::string_view>> got = copy.Load(*file);
    ASSERT_TRUE(got.has_value()) << "no memory file on this Linux";
    ASSERT_TRUE(got->ok()) << got->error().Text();
    EXPECT_TRUE(**got == std::string_view(c.content).substr(c.skip)) << (*got)->size();
    std::string rest;
    EXPECT_EQ(*file->Append(rest), 0u) << "the copy reads the file to its end";
  }
}

}  // namespace
}  // namespace valmor::base::fs
