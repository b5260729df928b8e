/*
 * Sends the loopback probe without blocking and, once the reply has finished, turns it into a
 * plain number to compare.
 */
#include "services/health_check.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace fennowl::app {

QNetworkReply* getHealth(QNetworkAccessManager& network, std::uint16_t port, int timeoutMs) {
  QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/health").arg(port)));
  request.setTransferTimeout(timeoutMs);
  return network.get(request);
}

int httpStatus(const QNetworkReply& reply) {
  const QVariant v = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // A refused connection leaves the attribute unset, while an HTTP error such as 503 still yields
  // 503.
  return v.isValid() ? v.toInt() : 0;
}

}  // namespace fennowl::app
