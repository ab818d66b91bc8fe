# Writes OUTPUT: a C++ source holding every migrations/NNNN_<description>.sql
# file of MIGRATIONS_DIR as one constant of its exact bytes, in version order.
file(GLOB files "${MIGRATIONS_DIR}/[0-9][0-9][0-9][0-9]_*.sql")
list(SORT files)
set(body "")
set(entries "")
set(i 0)
foreach(f ${files})
  get_filename_component(name "${f}" NAME_WE)
  string(SUBSTRING "${name}" 0 4 num)
  string(SUBSTRING "${name}" 5 -1 description)
  math(EXPR version "${num}")
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char kScript${i}[] = {${bytes} 0};\n")
  string(APPEND entries "    {${version}, \"${description}\", std::string_view(kScript${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(content "// Generated at build time from the migrations folder. Do not edit.
#include \"db/migrations.hpp\"

namespace gym::db {
namespace {
${body}
constexpr Migration kMigrations[] = {
${entries}};
}  // namespace

std::span<const Migration> desktopMigrations() { return kMigrations; }

}  // namespace gym::db
")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
