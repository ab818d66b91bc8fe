#pragma once
// What the REST layer may touch: the tables, views and functions of the public
// schema with their columns, foreign keys and argument types, read from the
// database catalog and reloaded when a request names something unknown.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace standin {

class Pool;

struct Column {
  std::string name;
  std::string type;  // format_type output
  bool hasDefault = false;
};

struct ForeignKey {
  std::string name;
  std::string table, refTable;  // table.columns reference refTable.refColumns
  std::vector<std::string> columns, refColumns;
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<std::string> primaryKey;
  const Column* column(const std::string& n) const;
};

struct Function {
  std::string name;
  std::vector<std::string> argNames, argTypes;  // input arguments
  int requiredArgs = 0;
  std::string returnType;
  bool returnsSet = false, returnsComposite = false, returnsVoid = false;
};

struct Schema {
  std::map<std::string, Table> tables;
  std::vector<ForeignKey> foreignKeys;
  std::multimap<std::string, Function> functions;
  const Table* table(const std::string& n) const;
};

class Catalog {
 public:
  explicit Catalog(Pool& pool) : pool_(pool) {}
  std::shared_ptr<const Schema> get();
  std::shared_ptr<const Schema> reload();

 private:
  Pool& pool_;
  std::mutex mu_;
  std::shared_ptr<const Schema> schema_;
};

}  // namespace standin
