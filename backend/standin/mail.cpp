/*
 * Builds one mail as text and delivers it over a single blocking SMTP conversation. sendMail
 * checks both addresses before connecting, because they go unescaped into commands and headers. It
 * then alternates each command with expect, which reads the answer through reply and throws
 * MailError when the code differs. formatMail supplies what follows DATA, using headerText for the
 * subject and crlf for the body.
 */
#include "mail.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <ctime>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace standin {

namespace {

std::string base64(const std::string& in) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 4 bytes of input reserve
  // 4 * 2 + 1 = 9 and are cut back to 8.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n);
  return out;
}

// A header text as an RFC 2047 word when it is not plain ASCII.
std::string headerText(const std::string& text) {
  // Control bytes force the encoded form too, since a line break in the subject would otherwise
  // end the header.
  for (unsigned char c : text)
    if (c >= 0x80 || c < 0x20) return "=?UTF-8?B?" + base64(text) + "?=";
  return text;
}

std::string crlf(const std::string& body) {
  std::string out;
  bool lineStart = true;
  for (char c : body) {
    // Dropping "\r" makes "\r\n" and "\n" both come out as one CRLF.
    if (c == '\r') continue;
    // A line holding a lone dot would end the DATA phase early.
    if (lineStart && c == '.') out += '.';  // dot-stuffing
    if (c == '\n') {
      out += "\r\n";
      lineStart = true;
    } else {
      out += c;
      lineStart = false;
    }
  }
  // The closing "." that sendMail adds must start a line of its own.
  if (!lineStart) out += "\r\n";
  return out;
}

// Reads one (possibly multi-line) reply; answers its code and text.
std::pair<int, std::string> reply(boost::asio::ip::tcp::iostream& s) {
  std::string line, all;
  while (std::getline(s, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    all += line + "\n";
    // A dash after the code, as in "250-SIZE", announces a further line; anything else ends the
    // reply.
    if (line.size() < 4 || line[3] != '-') break;
  }
  if (!s || all.size() < 3) throw MailError("the mail server closed the connection: " + s.error().message());
  return {std::atoi(all.substr(0, 3).c_str()), all};
}

void expect(boost::asio::ip::tcp::iostream& s, int wanted, const char* step) {
  auto [code, text] = reply(s);
  if (code != wanted) throw MailError(std::string(step) + " refused: " + text);
}

}  // namespace

bool isMailAddress(const std::string& address) {
  if (address.empty() || address.size() > 320) return false;
  const auto at = address.find('@');
  if (at == 0 || at == std::string::npos || at + 1 >= address.size() || address.find('@', at + 1) != std::string::npos)
    return false;
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' || c == '\\') return false;
  return true;
}

std::string formatMail(const std::string& from, const MailMessage& m, const std::string& messageId) {
  std::string out;
  char date[64];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  out += "Date: " + std::string(date) + "\r\n";
  out += "From: " + from + "\r\n";
  out += "To: " + m.to + "\r\n";
  out += "Subject: " + headerText(m.subject) + "\r\n";
  out += "Message-ID: <" + messageId + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: 8bit\r\n\r\n";
  out += crlf(m.body);
  return out;
}

void sendMail(const std::string& server, const std::string& from, const MailMessage& m) {
  if (!isMailAddress(m.to) || !isMailAddress(from)) throw MailError("not a mail address");
  // Splitting at the last colon keeps colons that belong to the host.
  const auto colon = server.rfind(':');
  if (colon == std::string::npos || colon == 0) throw MailError("the mail server must be host:port");
  const std::string host = server.substr(0, colon), port = server.substr(colon + 1);

  boost::asio::ip::tcp::iostream s;
  s.expires_after(std::chrono::seconds(10));
  s.connect(host, port);
  if (!s) throw MailError("cannot reach the mail server " + server + ": " + s.error().message());
  expect(s, 220, "greeting");
  s << "EHLO localhost\r\n" << std::flush;
  expect(s, 250, "EHLO");
  s << "MAIL FROM:<" << from << ">\r\n" << std::flush;
  expect(s, 250, "MAIL FROM");
  s << "RCPT TO:<" << m.to << ">\r\n" << std::flush;
  expect(s, 250, "RCPT TO");
  s << "DATA\r\n" << std::flush;
  expect(s, 354, "DATA");
  // 12 random bytes give a Message-ID of 24 hex digits before the "@".
  unsigned char id[12];
  randombytes_buf(id, sizeof id);
  std::string hex;
  for (unsigned char b : id) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  const std::string domain = from.substr(from.find('@') + 1);
  s << formatMail(from, m, hex + "@" + domain) << ".\r\n" << std::flush;
  expect(s, 250, "the message");
  s << "QUIT\r\n" << std::flush;
}

}  // namespace standin
