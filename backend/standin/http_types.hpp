#pragma once
// Plain request/answer types shared by the handlers, free of the network library.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct Request {
  std::string method;
  std::string path;   // decoded path without the query
  std::string query;  // raw query string
  std::map<std::string, std::string, CaseLess> headers;
  std::string body;
  std::vector<std::pair<std::string, std::string>> params;  // decoded query parameters in order

  std::string header(const std::string& name) const;
  std::optional<std::string> param(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void setHeader(const std::string& name, const std::string& value);
  static Response json(int status, const nlohmann::json& body);
  static Response text(int status, std::string contentType, std::string body);
  static Response empty(int status);
};

std::string urlDecode(const std::string& s, bool plusIsSpace);
std::string urlEncode(const std::string& s);
std::vector<std::pair<std::string, std::string>> parseQuery(const std::string& query);
std::string htmlEscape(const std::string& s);
// Splits "a,b" honouring double quotes and parentheses.
std::vector<std::string> splitTopLevel(const std::string& s, char sep);

}  // namespace standin
