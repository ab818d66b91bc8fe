#pragma once
// Settings of the stand-in: command line, then environment (GYM_STANDIN_*), then
// the file standin.conf in the data folder (key = value lines), then defaults.
#include <string>
#include <vector>

namespace standin {

struct Settings {
  std::string dataDir;
  std::string listen = "127.0.0.1";
  int port = 54321;
  std::string db;             // libpq connection string
  std::string jwtSecretFile;  // defaults to <data>/jwt-secret
  std::string jwtSecret;      // read from the file, never from the command line
  std::vector<std::string> redirectAllowList;
  int tokenExpiry = 3600;  // seconds
  // Seconds between runs of the weekly finance summaries; 0: not scheduled.
  int financeSummaryInterval = 0;
  bool requireEmailConfirmation = false;
  // The local sign-in page behind the browser sign-in providers: it signs anyone
  // in as any account by its e-mail address, so it exists for tests and the demo
  // only, on a loopback listener, and only when asked for.
  bool localProvider = false;
  int dbPoolSize = 8;
  int threads = 8;
  std::string publicUrl;                // base URL as clients see it; defaults to http://listen:port
  std::string inviteDelivery = "none";  // answer of the invitation mail function without a mail server
  std::string smtp;                     // "host:port" of the SMTP server that takes invitation mails; none: no mail
  std::string mailFrom = "invitations@localhost";
  std::string siteUrl;  // web-site base of the invitation links
  std::string requestRole =
      "authenticator";  // login role for request transactions  // answer of the invitation mail function
  std::string anonKey;  // derived at start-up
  std::string serviceKey;

  std::string storageDir() const { return dataDir + "/storage"; }
};

// Parses argv/environment/config file. Throws std::runtime_error with a clear message.
Settings loadSettings(int argc, char** argv, std::vector<std::string>& positional);

}  // namespace standin
