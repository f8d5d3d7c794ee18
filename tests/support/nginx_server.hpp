// Debian's nginx run as a child process on 127.0.0.1 for tests that want a
// real HTTP server: the files below a root over HTTP and HTTPS (a
// self-signed certificate made at start), with keep-alive and byte ranges.
// Its access log gives, per request, the connection's serial and the
// request's number on that connection. Everything lives in a temporary
// directory removed at the end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_peer.hpp"

namespace morvu::test {

class NginxServer {
public:
    static constexpr const char *kBinary = "/usr/sbin/nginx";
    static bool installed() { return access(kBinary, X_OK) == 0; }

    struct Access {
        long connection = 0;  // serial of the connection
        int number = 0;       // 1 for its first request
        int status = 0;
        std::string request;  // e.g. "GET /seg0.ts HTTP/1.1"
        std::string range;    // "-" without one
    };

    explicit NginxServer(const std::string &root) {
        char tmpl[] = "/tmp/nginx_test_XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir_ = tmpl;
        if (!morvu::peers::write_self_signed_certificate("127.0.0.1", dir_ + "/cert.pem", dir_ + "/key.pem"))
            return;
        // The ports were free a moment ago; one taken since makes nginx
        // exit, and it starts again on others.
        for (int attempt = 0; attempt < 3 && !ready_; attempt++)
            start(root);
    }
    ~NginxServer() {
        stop();
        if (!dir_.empty())
            (void)!system(("rm -rf '" + dir_ + "'").c_str());
    }
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    // Started and listening on both ports; else error_log() tells why.
    bool ready() const { return ready_; }
    std::string error_log() const { return read(dir_ + "/error.log"); }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(http_port_) + path;
    }
    std::string https_url(const std::string &path) const {
        return "https://127.0.0.1:" + std::to_string(https_port_) + path;
    }
    // Requests so far, in the order they ended; nginx writes each line as
    // its request ends.
    std::vector<Access> access_log() const {
        std::vector<Access> out;
        std::istringstream in(read(dir_ + "/access.log"));
        std::string line;
        while (std::getline(in, line)) {
            Access a;
            std::istringstream l(line);
            l >> a.connection >> a.number >> a.status;
            std::string rest;
            std::getline(l, rest);
            size_t q1 = rest.find('"'), q2 = rest.find('"', q1 + 1), q3 = rest.find('"', q2 + 1),
                   q4 = rest.find('"', q3 + 1);
            if (q4 == std::string::npos)
                continue;
            a.request = rest.substr(q1 + 1, q2 - q1 - 1);
            a.range = rest.substr(q3 + 1, q4 - q3 - 1);
            out.push_back(a);
        }
        return out;
    }

private:
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    void start(const std::string &root) {
        stop();
        http_port_ = free_port();
        https_port_ = free_port();
        std::ofstream conf(dir_ + "/nginx.conf");
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log info;\n"
             << "events { worker_connections 64; }\n"
             << "http {\n"
             << "  log_format t '$connection $connection_requests $status \"$request\" \"$http_range\"';\n"
             << "  access_log " << dir_ << "/access.log t;\n";
        for (const char *t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf << "  " << t << "_temp_path " << dir_ << "/" << t << ";\n";
        conf << "  keepalive_timeout 30s;\n  keepalive_requests 1000;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << http_port_ << ";\n"
             << "    listen 127.0.0.1:" << https_port_ << " ssl;\n"
             << "    ssl_certificate " << dir_ << "/cert.pem;\n"
             << "    ssl_certificate_key " << dir_ << "/key.pem;\n"
             << "    root " << root << ";\n"
             << "  }\n}\n";
        conf.close();
        pid_ = fork();
        if (pid_ == 0) {
            execl(kBinary, "nginx", "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(), "-e",
                  (dir_ + "/error.log").c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            if (can_connect(http_port_) && can_connect(https_port_)) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        }

    static std::string read(const std::string &path) {
        std::ifstream in(path);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    // A port of 127.0.0.1 that was free a moment ago.
    static int free_port() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof(a);
        bind(fd, reinterpret_cast<sockaddr *>(&a), len);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        close(fd);
        return ntohs(a.sin_port);
    }
    static bool can_connect(int port) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(port);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        close(fd);
        return ok;
    }

    std::string dir_;
    int http_port_ = 0;
    int https_port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace morvu::test
