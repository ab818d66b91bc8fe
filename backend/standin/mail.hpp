#pragma once
// Outgoing mail: one plain-text UTF-8 message handed to an SMTP server.
#include <stdexcept>
#include <string>

namespace standin {

struct MailMessage {
  std::string to;
  std::string subject;
  std::string body;  // UTF-8 text, lines separated by "\n"
};

struct MailError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// True for an address that is safe to put in a header and an SMTP command.
bool isMailAddress(const std::string& address);

// The message in its wire form (headers, blank line, body with CRLF line ends
// and dot-stuffing), without the final ".".
std::string formatMail(const std::string& from, const MailMessage& message, const std::string& messageId);

// Hands the message to the SMTP server at "host:port" (plain SMTP, no
// authentication, 10 s per step). Returns when the server accepted it for
// delivery; throws MailError with the server's answer otherwise.
void sendMail(const std::string& server, const std::string& from, const MailMessage& message);

}  // namespace standin
