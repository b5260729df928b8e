// The health check of the local servers the app supervises: a GET of
// http://127.0.0.1:<port>/health.
#pragma once

#include <cstdint>

class QNetworkAccessManager;
class QNetworkReply;

namespace fennowl::app {

// Sends the check; it fails when nothing arrives for `timeoutMs`. The caller
// owns the reply (deleteLater it once finished).
QNetworkReply* getHealth(QNetworkAccessManager& network, std::uint16_t port, int timeoutMs);

// The HTTP status of a reply; 0 when no answer arrived.
int httpStatus(const QNetworkReply& reply);

}  // namespace fennowl::app
