/*
 * Builds the settings from four sources and refuses to start on values it can't use. The command
 * line is parsed first, because it or the environment must name the data folder before the
 * configuration file in it can be found. Each setting is then looked up by the same rule,
 * converted and checked, and the JWT secret is read last from its own file. Problems are reported
 * as std::runtime_error with a text meant for the person starting the program.
 */
#include "settings.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

#include "gym/build_settings.hpp"

namespace standin {
namespace {

// Inner blanks stay: for " a b " the bounds are 1 and 3, which gives "a b". A string of blanks
// only becomes empty.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Empty items are dropped, so "a, ,b" gives two entries and "," gives none.
std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) {
    item = trim(item);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// stoi stops at the first character it can't use, so the consumed length is compared with the
// whole: "80x" consumes 2 of 3 and is refused. Numbers too large for an int end in the same
// message.
int toInt(const std::string& key, const std::string& v) {
  try {
    size_t used = 0;
    int n = std::stoi(v, &used);
    if (used != v.size()) throw std::invalid_argument(v);
    return n;
  } catch (const std::exception&) {
    throw std::runtime_error("setting " + key + " must be a whole number, got \"" + v + "\"");
  }
}

bool toBool(const std::string& key, const std::string& v) {
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  throw std::runtime_error("setting " + key + " must be true or false, got \"" + v + "\"");
}

// Only command-line options are checked against this list; an unknown key in standin.conf or the
// environment is ignored without a message. A new setting has to be added here to work as an
// option.
const char* kKeys[] = {"data",
                       "listen",
                       "port",
                       "db",
                       "jwt-secret-file",
                       "redirect-allow",
                       "token-expiry",
                       "finance-summary-interval",
                       "require-email-confirmation",
                       "local-provider",
                       "db-pool",
                       "threads",
                       "public-url",
                       "invite-delivery",
                       "request-role",
                       "smtp",
                       "mail-from",
                       "site-url"};

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// For example, "db-pool" becomes GYM_STANDIN_DB_POOL.
std::string envName(const std::string& key) {
  std::string out = "GYM_STANDIN_";
  for (char c : key) out.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return out;
}

}  // namespace

Settings loadSettings(int argc, char** argv, std::vector<std::string>& positional) {
  std::map<std::string, std::string> cli;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0) {
      std::string key = a.substr(2), value;
      size_t eq = key.find('=');
      if (eq != std::string::npos) {
        value = key.substr(eq + 1);
        key = key.substr(0, eq);
      } else if (key == "require-email-confirmation" || key == "local-provider") {
        value = "true";
      } else {
        if (i + 1 >= argc) throw std::runtime_error("missing value for --" + key);
        value = argv[++i];
      }
      bool known = false;
      for (const char* k : kKeys) known = known || key == k;
      if (!known) throw std::runtime_error("unknown option --" + key);
      cli[key] = value;
    } else {
      positional.push_back(a);
    }
  }

  auto fromCliOrEnv = [&](const std::string& key) -> std::string {
    if (auto it = cli.find(key); it != cli.end()) return it->second;
    if (const char* e = std::getenv(envName(key).c_str())) return e;
    return {};
  };

  Settings s;
  // Can't be set in standin.conf, since that file is found through it.
  s.dataDir = fromCliOrEnv("data");
  if (s.dataDir.empty()) throw std::runtime_error("the data folder is required (--data DIR)");

  std::map<std::string, std::string> file;
  std::ifstream conf(s.dataDir + "/standin.conf");
  std::string line;
  while (std::getline(conf, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Split at the first '=' only, so a connection string such as "db = host=localhost dbname=gym"
    // keeps its own equal signs.
    size_t eq = line.find('=');
    if (eq == std::string::npos) throw std::runtime_error("standin.conf: expected key = value, got \"" + line + "\"");
    file[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  auto get = [&](const std::string& key) -> std::string {
    // An empty value counts as not set, so "--smtp=" falls back to the file and doesn't blank out
    // its entry.
    std::string v = fromCliOrEnv(key);
    if (!v.empty()) return v;
    if (auto it = file.find(key); it != file.end()) return it->second;
    return {};
  };

  if (auto v = get("listen"); !v.empty()) s.listen = v;
  if (auto v = get("port"); !v.empty()) s.port = toInt("port", v);
  s.db = get("db");
  s.jwtSecretFile = get("jwt-secret-file");
  if (s.jwtSecretFile.empty()) s.jwtSecretFile = s.dataDir + "/jwt-secret";
  s.redirectAllowList = {std::string(gym::settings::kIdentifier) + "://auth/callback"};
  // A configured list replaces the default callback and doesn't add to it.
  if (auto v = get("redirect-allow"); !v.empty()) s.redirectAllowList = splitList(v);
  if (auto v = get("token-expiry"); !v.empty()) s.tokenExpiry = toInt("token-expiry", v);
  if (s.tokenExpiry < 1) throw std::runtime_error("setting token-expiry must be at least 1 second");
  if (auto v = get("finance-summary-interval"); !v.empty())
    s.financeSummaryInterval = toInt("finance-summary-interval", v);
  if (s.financeSummaryInterval < 0)
    throw std::runtime_error("setting finance-summary-interval must be 0 (off) or a number of seconds");
  if (auto v = get("require-email-confirmation"); !v.empty())
    s.requireEmailConfirmation = toBool("require-email-confirmation", v);
  if (auto v = get("local-provider"); !v.empty()) s.localProvider = toBool("local-provider", v);
  // Has to come after both `listen` and `local-provider` have their final values, whichever source
  // they came from.
  if (s.localProvider && !isLoopback(s.listen))
    throw std::runtime_error("the local sign-in provider is for a loopback listener only (listen is " + s.listen + ")");
  if (auto v = get("db-pool"); !v.empty()) s.dbPoolSize = std::max(1, toInt("db-pool", v));
  if (auto v = get("threads"); !v.empty()) s.threads = std::max(2, toInt("threads", v));
  s.publicUrl = get("public-url");
  // With port 0 this ends in ":0"; runServer puts in the real port once the system has picked one.
  if (s.publicUrl.empty()) s.publicUrl = "http://" + s.listen + ":" + std::to_string(s.port);
  if (auto v = get("invite-delivery"); !v.empty()) s.inviteDelivery = v;
  if (auto v = get("request-role"); !v.empty()) s.requestRole = v;
  if (auto v = get("smtp"); !v.empty()) s.smtp = v;
  if (auto v = get("mail-from"); !v.empty()) s.mailFrom = v;
  s.siteUrl = get("site-url");
  if (s.siteUrl.empty()) s.siteUrl = gym::settings::kWebsiteBaseUrl;

  std::ifstream secret(s.jwtSecretFile);
  if (!secret) throw std::runtime_error("cannot read the JWT secret file " + s.jwtSecretFile);
  // Only the first line counts, and its length is checked after trimming, so a trailing newline or
  // padding doesn't help a short secret pass.
  std::getline(secret, s.jwtSecret);
  s.jwtSecret = trim(s.jwtSecret);
  if (s.jwtSecret.size() < 32) throw std::runtime_error("the JWT secret must be at least 32 characters long");
  return s;
}

}  // namespace standin
