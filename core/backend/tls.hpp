#pragma once
// One TLS client context for the process: peer verification against the
// system's certificate store.
#include <boost/asio/ssl/context.hpp>

namespace gym::backend {
boost::asio::ssl::context& tlsClientContext();
}
