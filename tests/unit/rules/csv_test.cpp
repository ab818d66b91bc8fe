// CSV cells and file names, driven by the shared vector file, plus the file
// framing (byte-order mark, CRLF after every line).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "rules/csv.hpp"

namespace gym::rules {
namespace {

nlohmann::json vectors() {
  std::ifstream in(std::string(GYM_SOURCE_DIR) + "/tests/vectors/csv_cells.json");
  return nlohmann::json::parse(in);
}

TEST(Csv, CellsFollowTheVectorFile) {
  // A named copy: the loop must not walk a part of a temporary.
  const nlohmann::json all = vectors();
  for (const auto& c : all["cells"]) {
    CsvValue value;
    if (c.contains("text")) value = c["text"].get<std::string>();
    if (c.contains("number")) value = c["number"].get<double>();
    EXPECT_EQ(csvCell(value), c["csv"].get<std::string>()) << c.dump();
  }
  EXPECT_EQ(csvCell(std::numeric_limits<double>::infinity()), "");
  EXPECT_EQ(csvCell(std::nan("")), "");
}

TEST(Csv, FileNamesFollowTheVectorFile) {
  const nlohmann::json all = vectors();
  for (const auto& c : all["fileNames"])
    EXPECT_EQ(csvFileName(c["base"].get<std::string>(), c["stamp"].get<std::string>()), c["name"].get<std::string>())
        << c.dump();
}

TEST(Csv, FileStartsWithTheMarkAndEndsEveryLineWithCrLf) {
  const std::string text = buildCsv({"Name", "Amount"}, {{std::string("Ana, \"A\""), 12.5}, {CsvValue(), 1500.0}});
  EXPECT_EQ(text, "\xEF\xBB\xBFName,Amount\r\n\"Ana, \"\"A\"\"\",12.5\r\n,1500\r\n");
  EXPECT_EQ(buildCsv({"Only"}, {}), "\xEF\xBB\xBFOnly\r\n");
}

TEST(Csv, DateStampIsTheDevicesLocalDay) {
  // 2024-03-06T02:00Z is still the 5th in Buenos Aires.
  EXPECT_EQ(localDateStamp(FixedClock(1709690400000, "America/Argentina/Buenos_Aires")), "2024-03-05");
  EXPECT_EQ(localDateStamp(FixedClock(1709690400000, "UTC")), "2024-03-06");
}

}  // namespace
}  // namespace gym::rules
