#include "app.hpp"
namespace standin {
Response handleFunctions(App& app, const Request& req, const std::string& sub) {
  return Response::text(404, "text/plain", "Function not found");
}
}  // namespace standin
