#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "App/ResourceDownloadManager/Downloader/QtProxyProvider.h"
#include "App/ResourceDownloadManager/Downloader/QtProxyProviderDetail.h"

namespace Tiskel::App {
namespace {

using Proxy = Networking::IProxyProvider::Proxy;

void expectProxy(Proxy const& proxy, Proxy::Type type, std::string const& host, int32_t port) {
    EXPECT_EQ(proxy.type, type);
    EXPECT_EQ(proxy.host, host);
    EXPECT_EQ(proxy.port, port);
}

TEST(ProxyWalk, FirstHttpOrSocksFiveEntryWithoutCredentialsWins) {
    using Q = QNetworkProxy;
    expectProxy(detail::firstUsableProxy({Q(Q::NoProxy), Q(Q::HttpProxy, "proxy.lan", 3128)}),
                Proxy::Http, "proxy.lan", 3128);
    expectProxy(detail::firstUsableProxy(
                    {Q(Q::Socks5Proxy, "socks.lan", 1080), Q(Q::HttpProxy, "later.lan", 3128)}),
                Proxy::Socks5, "socks.lan", 1080);
    expectProxy(detail::firstUsableProxy({Q(Q::Socks5Proxy, "secret.lan", 1080, "", "password"),
                                          Q(Q::HttpProxy, "open.lan", 8080)}),
                Proxy::Http, "open.lan", 8080);
    expectProxy(detail::firstUsableProxy(
                    {Q(Q::DefaultProxy, "default.lan", 1), Q(Q::HttpCachingProxy, "cache.lan", 2),
                     Q(Q::FtpCachingProxy, "ftp.lan", 3), Q(Q::HttpProxy, "last.lan", 65535)}),
                Proxy::Http, "last.lan", 65535);
    expectProxy(
        detail::firstUsableProxy({Q(Q::HttpProxy, QString::fromUtf8("pr\xC3\xB6xy.lan"), 80)}),
        Proxy::Http, "pr\xC3\xB6xy.lan", 80);
}

TEST(ProxyWalk, NothingUsableMeansDirect) {
    using Q = QNetworkProxy;
    expectProxy(detail::firstUsableProxy({}), Proxy::None, "", 0);
    expectProxy(detail::firstUsableProxy({Q(Q::HttpProxy, "auth.lan", 3128, "user")}), Proxy::None,
                "", 0);
    expectProxy(detail::firstUsableProxy({Q(Q::NoProxy), Q(Q::DefaultProxy, "default.lan", 1),
                                          Q(Q::HttpCachingProxy, "cache.lan", 2)}),
                Proxy::None, "", 0);
}

// The real provider reads the environment on Linux. Every proxy variable is cleared for each
// test and restored afterwards.
class QtProxyProviderEnvironment : public ::testing::Test {
  protected:
    void SetUp() override {
        for (char const* name : {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy",
                                 "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
            char const* value = std::getenv(name);
            saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (auto const& [name, value] : saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    QtProxyProvider provider;
    std::map<std::string, std::optional<std::string>> saved;
};

// The URL reaches the system lookup whole: its scheme picks the variable, its host is matched
// against no_proxy, and the settings of the moment are used.
TEST_F(QtProxyProviderEnvironment, AnswersFromTheSettingsForTheUrl) {
    std::string const httpUrl = "http://files.example.com/a.bin";
    std::string const httpsUrl = "https://files.example.com/a.bin";
    expectProxy(provider.getProxy(httpUrl), Proxy::None, "", 0);

    ::setenv("http_proxy", "http://plain.lan:3128", 1);
    ::setenv("https_proxy", "socks5://socks.lan:1080", 1);
    expectProxy(provider.getProxy(httpUrl), Proxy::Http, "plain.lan", 3128);
    expectProxy(provider.getProxy(httpsUrl), Proxy::Socks5, "socks.lan", 1080);

    ::setenv("no_proxy", "localhost,.example.com", 1);
    expectProxy(provider.getProxy(httpUrl), Proxy::None, "", 0);
    expectProxy(provider.getProxy("http://files.example.org/a.bin"), Proxy::Http, "plain.lan",
                3128);
}

TEST_F(QtProxyProviderEnvironment, CredentialsInTheSettingMeanDirect) {
    ::setenv("http_proxy", "http://user:secret@auth.lan:3128", 1);
    expectProxy(provider.getProxy("http://files.example.com/a.bin"), Proxy::None, "", 0);
}

}  // namespace
}  // namespace Tiskel::App
