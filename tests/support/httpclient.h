#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kvl::test {

struct HttpResponse {
    int Status = 0;                             // 0: no answer (connection closed or timed out)
    std::map<std::string, std::string> Headers; // names in lower case
    std::string Body;
    std::string Header(const std::string& lowerName) const;
};

// A blocking HTTP/1.1 client on one kept-alive connection, small enough to
// send what no well-behaved client would (raw bytes, half requests).
class HttpClient {
public:
    HttpClient(std::string host, int port);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Connects when not connected. False when the server refuses.
    bool Connect();
    void Close();
    bool Connected() const noexcept { return m_fd >= 0; }

    // One request and its answer; reconnects first when the connection is closed.
    // extraHeaders: "Name: value" lines, each ending in "\r\n".
    HttpResponse Request(std::string_view method, std::string_view target, std::string_view body = {},
                         std::string_view extraHeaders = {});
    HttpResponse Post(std::string_view target, std::string_view json, std::string_view extraHeaders = {})
    {
        return Request("POST", target, json, extraHeaders);
    }
    HttpResponse Get(std::string_view target, std::string_view extraHeaders = {})
    {
        return Request("GET", target, {}, extraHeaders);
    }

    // Raw access: bytes as they are, and the next answer.
    bool SendRaw(std::string_view bytes);
    HttpResponse ReadResponse(int timeoutMs = 10000);
    // True when the server closed the connection within timeoutMs.
    bool WaitClosed(int timeoutMs);

    int TimeoutMs = 10000;

private:
    bool fill(int timeoutMs);
    std::string m_host;
    int m_port;
    int m_fd = -1;
    std::string m_in;
};

// A TCP connection to 127.0.0.1:port from the loopback address `from` (every
// 127.x.y.z is this machine), so that one test plays several offices'
// addresses. The socket, which the caller closes; -1 when it cannot connect.
int ConnectFrom(const char* from, int port);

} // namespace kvl::test
