#include "app.hpp"
namespace standin {
Response handleStorage(App& app, const Request& req, const std::string& sub) {
  return Response::json(404, {{"statusCode", "404"}, {"error", "not_found"}, {"message", "not found"}});
}
}  // namespace standin
