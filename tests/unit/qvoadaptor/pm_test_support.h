// Helpers for the Proxy Manager link tests: a temporary directory, a self-signed EC
// certificate, the log captured from standard error, and the set of open descriptors.
#pragma once

#include <dirent.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace pmtest {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvopm-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct CertFiles {
    std::string cert;
    std::string key;
};

// A self-signed P-256 certificate and its key, as PEM files in dir.
inline CertFiles makeCert(const std::filesystem::path &dir, const std::string &name) {
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> pkey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, void (*)(X509 *)> x(X509_new(), &X509_free);
    if (!pkey || !x) throw std::runtime_error("key generation failed");
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()),
                     static_cast<long>(std::hash<std::string>{}(name)&0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
    X509_NAME *n = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(x.get(), n);
    X509_set_pubkey(x.get(), pkey.get());
    if (X509_sign(x.get(), pkey.get(), EVP_sha256()) <= 0) throw std::runtime_error("signing failed");
    CertFiles f{(dir / (name + "-cert.pem")).string(), (dir / (name + "-key.pem")).string()};
    std::FILE *c = std::fopen(f.cert.c_str(), "w");
    std::FILE *k = std::fopen(f.key.c_str(), "w");
    if (!c || !k) throw std::runtime_error("cannot write the certificate");
    PEM_write_X509(c, x.get());
    PEM_write_PrivateKey(k, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(c);
    std::fclose(k);
    return f;
}

// Standard error (where the adaptor's log goes until a log file is open) sent to a file
// for the capture's lifetime.
class LogCapture {
public:
    LogCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(2);
        ::dup2(::fileno(file_), 2);
    }
    ~LogCapture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::fclose(file_);
    }
    std::string text() const {
        std::string out;
        char buf[4096];
        off_t off = 0;
        ssize_t n;
        while ((n = ::pread(::fileno(file_), buf, sizeof buf, off)) > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            off += n;
        }
        return out;
    }
    // Waits until the log holds s; false after the time-out.
    bool waitFor(const std::string &s, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (text().find(s) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    std::FILE *file_;
    int saved_;
};

inline std::set<int> openFds() {
    std::set<int> fds;
    DIR *d = ::opendir("/proc/self/fd");
    if (!d) return fds;
    int own = ::dirfd(d);
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd != own) fds.insert(fd);
    }
    ::closedir(d);
    return fds;
}

}  // namespace pmtest
