// Object storage. The record of an object is a row of storage.objects written
// under the caller's role, so the row-level rules decide who may write, read or
// remove it; the bytes are a file named by the row's id under the data folder.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <spdlog/spdlog.h>

#include "app.hpp"
#include "util/json.hpp"

namespace standin {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Thrown by the helpers below and turned into an answer by handleStorage. It doesn't derive from
// std::exception, so safeRoute would not catch it; code that throws it must run under
// handleStorage.
struct StorageError {
  int status;
  std::string error, message;
};

Response storageAnswer(const StorageError& e) {
  return Response::json(e.status,
                        {{"statusCode", std::to_string(e.status)}, {"error", e.error}, {"message", e.message}});
}

// Allows 1 to 100 characters, starting with a letter or digit. The name becomes a folder in
// objectPath, so slashes and ".." must not get through.
void checkBucketId(const std::string& b) {
  static const std::regex re(R"(^[A-Za-z0-9][A-Za-z0-9_.-]{0,99}$)");
  if (!std::regex_match(b, re)) throw StorageError{400, "Invalid Input", "The bucket name is invalid"};
}

// Refuses empty names, names over 1024 bytes, a leading or double slash, backslashes, control
// characters and the segments "." and "..": "a/../b" fails, while "a..b" passes.
void checkObjectName(const std::string& name) {
  bool bad = name.empty() || name.size() > 1024 || name.front() == '/' || name.find("//") != std::string::npos;
  for (char c : name) bad = bad || static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == 0x7f;
  for (const auto& seg : splitTopLevel(name, '/')) bad = bad || seg == "." || seg == "..";
  if (bad) throw StorageError{400, "InvalidKey", "Invalid key: " + name};
}

struct Bucket {
  bool isPublic = false;
  std::optional<long long> sizeLimit;
  std::string allowedTypes;  // text[] literal or empty
};

// An unset size limit leaves `sizeLimit` empty, which upload treats as no limit.
Bucket loadBucket(Connection& c, const std::string& id) {
  auto r = c.exec("select public, file_size_limit, allowed_mime_types::text from storage.buckets where id = $1", {id});
  if (r.rows() == 0) throw StorageError{404, "Bucket not found", "Bucket not found"};
  Bucket b;
  b.isPublic = r.get(0, 0) == "t";
  if (!r.isNull(0, 1)) b.sizeLimit = std::stoll(r.get(0, 1));
  b.allowedTypes = r.get(0, 2);
  return b;
}

// Built from the row's id and not from the object's name, so a name chosen by a client doesn't
// reach the file system, and a new upload to the same row lands on the same file.
std::string objectPath(const App& app, const std::string& bucket, const std::string& id) {
  return app.settings.storageDir() + "/" + bucket + "/" + id;
}

// Maps PostgreSQL's 42501 (insufficient privilege) to 403 and 23505 (unique violation) to 409.
// Other codes are logged in full, and the client gets a general 500.
Response storageRefusal(const PgError& e) {
  if (e.code == "42501") return storageAnswer({403, "Unauthorized", "new row violates row-level security policy"});
  if (e.code == "23505") return storageAnswer({409, "Duplicate", "The resource already exists"});
  spdlog::error("[storage] database error: {} {}", e.code, e.what());
  return storageAnswer({500, "internal", "Internal Server Error"});
}

struct Upload {
  std::string bytes, contentType, cacheControl;
};

// Reads the object from a raw body or from the file part of a multipart form.
Upload readUpload(const Request& req) {
  Upload u;
  std::string ct = req.header("Content-Type");
  u.cacheControl = req.header("Cache-Control");
  if (ct.rfind("multipart/form-data", 0) != 0) {
    u.bytes = req.body;
    u.contentType = ct.empty() ? "application/octet-stream" : ct;
    return u;
  }
  size_t bpos = ct.find("boundary=");
  if (bpos == std::string::npos) throw StorageError{400, "Invalid Input", "multipart body without a boundary"};
  std::string boundary = ct.substr(bpos + 9);
  if (size_t semi = boundary.find(';'); semi != std::string::npos) boundary = boundary.substr(0, semi);
  // The boundary may be quoted in the header but is bare in the body, so the quotes have to go
  // before it is searched for.
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  std::string delim = "--" + boundary;
  const std::string& body = req.body;
  bool found = false;
  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // A delimiter followed by "--" closes the form. Otherwise a line break, the part's headers, an
    // empty line and the content follow.
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) break;
    std::string head = body.substr(pos, headEnd - pos);
    // The line break before the next delimiter belongs to the delimiter, so it is searched for
    // together with it and stays out of the content. Starting after the headers keeps binary
    // content with line breaks whole.
    size_t next = body.find("\r\n" + delim, headEnd + 4);
    if (next == std::string::npos) break;
    std::string content = body.substr(headEnd + 4, next - headEnd - 4);
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::smatch m;
    std::string name;
    static const std::regex nameRe(R"(name="([^"]*)\")");
    if (std::regex_search(head, m, nameRe)) name = m[1];
    // A part without a name also counts as the file. Only the first file is kept; later ones are
    // passed over.
    bool isFile = lower.find("filename=") != std::string::npos || name.empty();
    if (isFile && !found) {
      found = true;
      u.bytes = content;
      static const std::regex typeRe(R"((?:^|\r\n)content-type:\s*([^\r\n]+))", std::regex::icase);
      u.contentType = std::regex_search(head, m, typeRe) ? std::string(m[1]) : "application/octet-stream";
    } else if (name == "cacheControl") {
      // The form field holds bare seconds: "3600" becomes "max-age=3600" and replaces the value
      // taken from the request header.
      u.cacheControl = "max-age=" + content;
    }
    // Skips the line break only, so `pos` stands on the delimiter, which the top of the loop then
    // steps over.
    pos = next + 2;
  }
  if (!found) throw StorageError{400, "Invalid Input", "The multipart body has no file"};
  return u;
}

// No list, or an empty one, allows every type. Parameters are cut off before comparing, so
// "text/plain; charset=utf-8" is tested as "text/plain".
bool typeAllowed(const Bucket& b, const std::string& contentType) {
  if (b.allowedTypes.empty() || b.allowedTypes == "{}") return true;
  std::string base = contentType.substr(0, contentType.find(';'));
  // Takes off the braces of the array literal; quotes around single items are removed in the loop.
  std::string list = b.allowedTypes.substr(1, b.allowedTypes.size() - 2);
  for (auto t : splitTopLevel(list, ',')) {
    if (t.size() >= 2 && t.front() == '"') t = t.substr(1, t.size() - 2);
    if (t == base) return true;
    if (t.size() > 2 && t.compare(t.size() - 2, 2, "/*") == 0 && base.rfind(t.substr(0, t.size() - 1), 0) == 0)
      return true;
  }
  return false;
}

// Checks size and type against the bucket, writes the row as the caller, stores the bytes in a
// temporary file, commits, and only then moves the file into place. PUT replaces an existing
// object; POST creates one, or also replaces it when x-upsert is exactly "true".
Response upload(App& app, const Request& req, const Caller& caller, const std::string& bucket,
                const std::string& name) {
  bool update = req.method == "PUT";
  std::string upsertHeader = req.header("x-upsert");
  bool upsert = !update && upsertHeader == "true";
  Upload u = readUpload(req);
  // Read outside the caller's role, so uploading needs no right to read the buckets table. The
  // temporary lease ends with this statement, before the second pool is asked for a connection.
  Bucket b = loadBucket(*app.pool.acquire(), bucket);
  auto lease = app.requests.acquire();
  if (b.sizeLimit && static_cast<long long>(u.bytes.size()) > *b.sizeLimit)
    throw StorageError{413, "Payload too large", "The object exceeded the maximum allowed size"};
  if (!typeAllowed(b, u.contentType))
    throw StorageError{415, "invalid_mime_type", "mime type " + u.contentType + " is not supported"};

  // The first 32 hex digits of the content's SHA-256, in the double quotes that the ETag header
  // requires.
  std::string etag = "\"" + sha256Hex(u.bytes).substr(0, 32) + "\"";
  json metadata = {{"eTag", etag},
                   {"size", u.bytes.size()},
                   {"mimetype", u.contentType},
                   {"cacheControl", u.cacheControl.empty() ? "max-age=3600" : u.cacheControl},
                   {"contentLength", u.bytes.size()},
                   {"httpStatusCode", 200}};
  std::string owner = caller.claims.value("sub", "");
  static const std::regex uuid(R"(^[0-9a-fA-F-]{36}$)");
  // The `owner` column takes a uuid, so a subject of another shape is stored as null there and
  // kept as text in `owner_id` only. A missing subject leaves both null.
  Param ownerParam = std::regex_match(owner, uuid) ? Param(owner) : std::nullopt;
  Param ownerIdParam = owner.empty() ? std::nullopt : Param(owner);

  Tx tx(*lease);
  tx.actAs(caller.role, caller.claims);
  std::string id;
  try {
    std::string version = randomUuid();
    if (update) {
      auto r = tx.exec(
          "update storage.objects set metadata = $3::jsonb, owner = $4::uuid, owner_id = $5, version = $6, "
          "updated_at = now(), last_accessed_at = now() where bucket_id = $1 and name = $2 returning id",
          {bucket, name, metadata.dump(), ownerParam, ownerIdParam, version});
      // The update reports no row both when the object doesn't exist and when the row rules hide
      // it from the caller, so the two cases get the same answer.
      if (r.rows() == 0) throw StorageError{404, "not_found", "Object not found"};
      id = r.get(0, 0);
    } else {
      std::string sql =
          "insert into storage.objects (bucket_id, name, owner, owner_id, metadata, version) "
          "values ($1, $2, $4::uuid, $5, $3::jsonb, $6)";
      // On a conflict the existing row and its id are kept, so the new bytes replace the old file
      // under the same path.
      if (upsert)
        sql +=
            " on conflict (bucket_id, name) do update set metadata = excluded.metadata, owner = excluded.owner, "
            "owner_id = excluded.owner_id, version = excluded.version, updated_at = now(), last_accessed_at = now()";
      auto r = tx.exec(sql + " returning id", {bucket, name, metadata.dump(), ownerParam, ownerIdParam, version});
      if (r.rows() == 0) throw StorageError{403, "Unauthorized", "new row violates row-level security policy"};
      id = r.get(0, 0);
    }
  } catch (const PgError& e) {
    return storageRefusal(e);
  }
  fs::create_directories(app.settings.storageDir() + "/" + bucket);
  std::string final = objectPath(app, bucket, id);
  // The random suffix keeps two uploads to the same object from writing into one temporary file.
  // It sits in the same folder as the target, so the later rename stays within one file system.
  std::string tmp = final + ".tmp-" + randomToken(6);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(u.bytes.data(), static_cast<std::streamsize>(u.bytes.size()));
    // Leaving here comes before the commit, so a write error seen at this point doesn't leave a
    // committed row without its bytes.
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw StorageError{500, "internal", "The object could not be stored"};
    }
  }
  try {
    // The old file is still untouched here. If the commit fails, only the temporary file is
    // removed and the previous object stays readable.
    tx.commit();
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
  fs::rename(tmp, final);
  return Response::json(200, {{"Id", id}, {"Key", bucket + "/" + name}});
}

// Loads the whole file into memory. Metadata that isn't an object, or lacks a text value for a
// key, falls back to the given default, so a damaged record still serves its bytes.
Response serveFile(App& app, const std::string& bucket, const std::string& id, const json& metadata) {
  std::ifstream in(objectPath(app, bucket, id), std::ios::binary);
  if (!in) throw StorageError{404, "not_found", "Object not found"};
  std::stringstream ss;
  ss << in.rdbuf();
  auto str = [&](const char* k, const char* d) {
    return metadata.is_object() && metadata.contains(k) && metadata[k].is_string() ? metadata[k].get<std::string>()
                                                                                   : std::string(d);
  };
  Response r = Response::text(200, str("mimetype", "application/octet-stream"), ss.str());
  r.setHeader("Cache-Control", str("cacheControl", "max-age=3600"));
  r.setHeader("ETag", str("eTag", ""));
  return r;
}

// Reads without a caller and without actAs, so the bucket's public flag is the only gate and must
// be tested before the object is looked up. A private bucket gets the same answer as a missing
// object.
Response publicRead(App& app, const std::string& bucket, const std::string& name) {
  auto lease = app.pool.acquire();
  Bucket b = loadBucket(*lease, bucket);
  if (!b.isPublic) throw StorageError{404, "not_found", "Object not found"};
  auto r = lease->exec("select id, metadata::text from storage.objects where bucket_id = $1 and name = $2",
                       {bucket, name});
  if (r.rows() == 0) throw StorageError{404, "not_found", "Object not found"};
  return serveFile(app, bucket, r.get(0, 0), gym::parseJsonOrDiscarded(r.get(0, 1)));
}

// The select runs as the caller, so an object that the row rules hide gives no row and gets the
// same 404 as one that doesn't exist.
Response privateRead(App& app, const Caller& caller, const std::string& bucket, const std::string& name) {
  loadBucket(*app.pool.acquire(), bucket);
  auto lease = app.requests.acquire();
  Tx tx(*lease);
  tx.actAs(caller.role, caller.claims);
  auto r = tx.exec("select id, metadata::text from storage.objects where bucket_id = $1 and name = $2", {bucket, name});
  tx.commit();
  if (r.rows() == 0) throw StorageError{404, "not_found", "Object not found"};
  return serveFile(app, bucket, r.get(0, 0), gym::parseJsonOrDiscarded(r.get(0, 1)));
}

Response removeObjects(App& app, const Caller& caller, const std::string& bucket, std::vector<std::string> names) {
  // Every name is checked before anything is deleted, so one invalid name refuses the whole
  // request.
  for (const auto& n : names) checkObjectName(n);
  loadBucket(*app.pool.acquire(), bucket);
  auto lease = app.requests.acquire();
  // Builds a PostgreSQL array literal to pass all names as one parameter. Each name is quoted,
  // with quotes and backslashes escaped, so commas and braces in it stay plain text: a,b and c"d
  // become {"a,b","c\"d"}. An empty list gives {} and deletes nothing.
  std::string literal = "{";
  for (size_t i = 0; i < names.size(); ++i) {
    literal += (i ? ",\"" : "\"");
    for (char c : names[i]) {
      if (c == '"' || c == '\\') literal.push_back('\\');
      literal.push_back(c);
    }
    literal += "\"";
  }
  literal += "}";
  Tx tx(*lease);
  tx.actAs(caller.role, caller.claims);
  json removed = json::array();
  std::vector<std::string> ids;
  try {
    // Only rows that the caller may delete come back. Names that are missing or protected are left
    // out of the answer, which is still a 200.
    auto r = tx.exec(
        "delete from storage.objects where bucket_id = $1 and name = any($2::text[]) returning "
        "json_build_object('id', id, 'name', name, 'bucket_id', bucket_id, 'owner', owner, 'owner_id', owner_id, "
        "'metadata', metadata, 'version', version, 'created_at', created_at, 'updated_at', updated_at, "
        "'last_accessed_at', last_accessed_at)::text, id",
        {bucket, literal});
    for (int i = 0; i < r.rows(); ++i) {
      removed.push_back(json::parse(r.get(i, 0)));
      ids.push_back(r.get(i, 1));
    }
  } catch (const PgError& e) {
    return storageRefusal(e);
  }
  tx.commit();
  // Files go only after the commit, since a removed file couldn't be brought back if the
  // transaction failed. Errors are ignored: reads find a file through its row, so a leftover one
  // is no longer served.
  for (const auto& id : ids) {
    std::error_code ec;
    fs::remove(objectPath(app, bucket, id), ec);
  }
  return Response::json(200, removed);
}

}  // namespace

// Takes the path after "/storage/v1/" apart: "object/public/photos/a/b.png" gives the bucket
// "photos" and the name "a/b.png", while "object/photos" gives an empty name. Errors thrown while
// handling the request, including those from a commit, become storage-style answers here.
Response handleStorage(App& app, const Request& req, const std::string& sub) {
  try {
    if (sub.rfind("object/", 0) != 0) throw StorageError{404, "not_found", "Route not found"};
    std::string rest = sub.substr(7);
    bool isPublic = rest.rfind("public/", 0) == 0;
    if (isPublic || rest.rfind("authenticated/", 0) == 0) rest = rest.substr(rest.find('/') + 1);
    size_t slash = rest.find('/');
    std::string bucket = rest.substr(0, slash);
    std::string name = slash == std::string::npos ? "" : rest.substr(slash + 1);
    checkBucketId(bucket);

    // Only reads skip identification. With another method the "public/" part has merely been
    // stripped, and the request goes on under the caller's role like the rest.
    if (isPublic && (req.method == "GET" || req.method == "HEAD")) {
      checkObjectName(name);
      Response r = publicRead(app, bucket, name);
      if (req.method == "HEAD") r.body.clear();
      return r;
    }
    Response refusal;
    auto caller = identify(app, req, refusal, false);
    if (!caller) return refusal;

    // DELETE on a bare bucket path takes its names from the body. An empty body is read as {} and
    // refused for lacking the list. Despite the key "prefixes", the entries are matched as whole
    // object names.
    if (req.method == "DELETE" && name.empty()) {
      json body = gym::parseJsonOrDiscarded(req.body.empty() ? "{}" : req.body);
      if (!body.is_object() || !body.contains("prefixes") || !body["prefixes"].is_array())
        throw StorageError{400, "Invalid Input", "body must have a prefixes list"};
      std::vector<std::string> names;
      for (const auto& p : body["prefixes"]) {
        if (!p.is_string()) throw StorageError{400, "Invalid Input", "prefixes must be strings"};
        names.push_back(p.get<std::string>());
      }
      return removeObjects(app, *caller, bucket, names);
    }
    // From here on one object is addressed, so an empty name is refused as an invalid key.
    checkObjectName(name);
    if (req.method == "POST" || req.method == "PUT") return upload(app, req, *caller, bucket, name);
    if (req.method == "GET" || req.method == "HEAD") {
      Response r = privateRead(app, *caller, bucket, name);
      if (req.method == "HEAD") r.body.clear();
      return r;
    }
    if (req.method == "DELETE") return removeObjects(app, *caller, bucket, {name});
    throw StorageError{405, "Method Not Allowed", "Method not allowed"};
  } catch (const StorageError& e) {
    return storageAnswer(e);
  } catch (const PgError& e) {
    return storageRefusal(e);
  }
}

}  // namespace standin
