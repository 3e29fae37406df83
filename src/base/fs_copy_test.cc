#include "base/fs_copy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/fs_testing.h"

namespace valmor::base::fs {
namespace {

// One copy reused: each load shows exactly its file's bytes from where the
// reading stood, whatever a longer file before it left in the memory file,
// also when the file grew after it was opened. Streamed, the parts are
// longer views of the same memory, until a file that grew starts again.
TEST(MappedCopy, EachLoadIsItsFileFromWhereItsReadingStands) {
#ifdef _WIN32
  GTEST_SKIP() << "no memory file on Windows: big files are read the usual way";
#endif
  TempDir dir;
  std::string big;
  for (int i = 0; big.size() < (size_t{9} << 20); i++) big += std::to_string(i) + ";";
  const struct {
    std::string content;
    size_t skip;         // read first, the usual way
    std::string append;  // written after the open
  } cases[] = {
      {big, 0, ""},           {"short", 0, ""},  {"", 0, ""},   {big, 4097, ""},
      {"<?xml?><a/>", 7, ""}, {big, 0, "grown"}, {"s", 0, big},
  };
  MappedCopy copy;
  int n = 0;
  for (const bool stream : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(n) + (stream ? " streamed" : " loaded"));
      const std::string path = dir.Write("f" + std::to_string(n++), c.content);
      Result<File> file = File::Open(path);
      ASSERT_TRUE(file.ok());
      std::ofstream(path, std::ios::app) << c.append;
      const std::string want = (c.content + c.append).substr(c.skip);
      std::string head;
      ASSERT_EQ(*file->Append(head, c.skip), c.skip);
      if (!stream) {
        std::optional<Result<std::string_view>> got = copy.Load(*file);
        ASSERT_TRUE(got.has_value()) << "no memory file on this Linux";
        ASSERT_TRUE(got->ok()) << got->error().Text();
        EXPECT_TRUE(**got == want) << (*got)->size();
      } else {
        std::string_view last;
        int finals = 0, restarts = 0;
        std::optional<Error> err =
            copy.Stream(*file, [&](std::string_view bytes, bool final, bool restart) -> Error {
              EXPECT_EQ(finals, 0) << "nothing after the final part";
              if (!restart && !last.empty()) {
                EXPECT_EQ(bytes.data(), last.data());
                EXPECT_GE(bytes.size(), last.size());
              }
              restarts += restart;
              finals += final;
              last = bytes;
              return Error();
            });
        if (c.skip == c.content.size()) {
          EXPECT_FALSE(err.has_value()) << "a file with nothing left to copy is read as usual";
          continue;
        }
        ASSERT_TRUE(err.has_value()) << "no memory file on this Linux";
        ASSERT_FALSE(*err) << err->Text();
        EXPECT_EQ(finals, 1);
        EXPECT_EQ(restarts, c.append.empty() ? 0 : 1);
        EXPECT_TRUE(last == want) << last.size() << " of " << want.size();
      }
      std::string rest;
      EXPECT_EQ(*file->Append(rest), 0u) << "the copy reads the file to its end";
    }
  }
}

}  // namespace
}  // namespace valmor::base::fs
