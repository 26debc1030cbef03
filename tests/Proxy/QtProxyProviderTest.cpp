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

TEST(ProxyWalk, DirectEntryDoesNotHideALaterProxy) {
    QList<QNetworkProxy> const list = {QNetworkProxy(QNetworkProxy::NoProxy),
                                       QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.lan", 3128)};
    expectProxy(detail::firstUsableProxy(list), Proxy::Http, "proxy.lan", 3128);
}

TEST(ProxyWalk, ProxiesNeedingCredentialsAreNeverChosen) {
    QList<QNetworkProxy> const onlyWithUser = {
        QNetworkProxy(QNetworkProxy::HttpProxy, "auth.lan", 3128, "user")};
    expectProxy(detail::firstUsableProxy(onlyWithUser), Proxy::None, "", 0);

    QList<QNetworkProxy> const passwordThenPlain = {
        QNetworkProxy(QNetworkProxy::Socks5Proxy, "secret.lan", 1080, "", "password"),
        QNetworkProxy(QNetworkProxy::HttpProxy, "open.lan", 8080)};
    expectProxy(detail::firstUsableProxy(passwordThenPlain), Proxy::Http, "open.lan", 8080);
}

TEST(ProxyWalk, SocksFiveIsKeptWithItsPort) {
    QList<QNetworkProxy> const list = {
        QNetworkProxy(QNetworkProxy::Socks5Proxy, "socks.lan", 1080)};
    expectProxy(detail::firstUsableProxy(list), Proxy::Socks5, "socks.lan", 1080);
}

TEST(ProxyWalk, OnlyHttpAndSocksFiveQualify) {
    QList<QNetworkProxy> const unusable = {
        QNetworkProxy(QNetworkProxy::DefaultProxy, "default.lan", 1),
        QNetworkProxy(QNetworkProxy::NoProxy),
        QNetworkProxy(QNetworkProxy::HttpCachingProxy, "cache.lan", 2),
        QNetworkProxy(QNetworkProxy::FtpCachingProxy, "ftp.lan", 3)};
    expectProxy(detail::firstUsableProxy(unusable), Proxy::None, "", 0);
    expectProxy(detail::firstUsableProxy({}), Proxy::None, "", 0);

    QList<QNetworkProxy> withHttpLast = unusable;
    withHttpLast.append(QNetworkProxy(QNetworkProxy::HttpProxy, "last.lan", 65535));
    expectProxy(detail::firstUsableProxy(withHttpLast), Proxy::Http, "last.lan", 65535);
}

TEST(ProxyWalk, HostNameIsConvertedToUtf8) {
    QList<QNetworkProxy> const list = {
        QNetworkProxy(QNetworkProxy::HttpProxy, QString::fromUtf8("pr\xC3\xB6xy.lan"), 80)};
    expectProxy(detail::firstUsableProxy(list), Proxy::Http, "pr\xC3\xB6xy.lan", 80);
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

TEST_F(QtProxyProviderEnvironment, NoSettingsMeansDirect) {
    expectProxy(provider.getProxy("http://files.example.com/a.bin"), Proxy::None, "", 0);
}

TEST_F(QtProxyProviderEnvironment, SchemeSpecificVariablesWithHttpProxyAsFallback) {
    ::setenv("http_proxy", "http://plain.lan:3128", 1);
    expectProxy(provider.getProxy("http://files.example.com/a.bin"), Proxy::Http, "plain.lan",
                3128);
    // https_proxy is empty: http_proxy stands in.
    expectProxy(provider.getProxy("https://files.example.com/a.bin"), Proxy::Http, "plain.lan",
                3128);

    ::setenv("https_proxy", "http://secure.lan:8443", 1);
    expectProxy(provider.getProxy("https://files.example.com/a.bin"), Proxy::Http, "secure.lan",
                8443);
    expectProxy(provider.getProxy("http://files.example.com/a.bin"), Proxy::Http, "plain.lan",
                3128);
}

TEST_F(QtProxyProviderEnvironment, SettingsAreReadAtEveryCall) {
    ::setenv("http_proxy", "socks5://socks.lan:1080", 1);
    expectProxy(provider.getProxy("http://files.example.com/a.bin"), Proxy::Socks5, "socks.lan",
                1080);
    ::unsetenv("http_proxy");
    expectProxy(provider.getProxy("http://files.example.com/a.bin"), Proxy::None, "", 0);
}

TEST_F(QtProxyProviderEnvironment, CredentialsInTheVariableMeanDirect) {
    ::setenv("http_proxy", "http://user:secret@auth.lan:3128", 1);
    expectProxy(provider.getProxy("http://files.example.com/a.bin"), Proxy::None, "", 0);
}

TEST_F(QtProxyProviderEnvironment, NoProxyListsHostsReachedDirectly) {
    ::setenv("http_proxy", "http://plain.lan:3128", 1);
    ::setenv("no_proxy", "localhost,.example.com", 1);
    expectProxy(provider.getProxy("http://files.example.com/a.bin"), Proxy::None, "", 0);
    expectProxy(provider.getProxy("http://files.example.org/a.bin"), Proxy::Http, "plain.lan",
                3128);
}

// Qt 5 on Linux reads only the lower-case names; upper-case ones (which curl honours) are
// ignored. Guards the note in docs/proxy.md.
TEST_F(QtProxyProviderEnvironment, UpperCaseVariablesAreIgnored) {
    ::setenv("HTTP_PROXY", "http://upper.lan:3128", 1);
    ::setenv("HTTPS_PROXY", "http://upper.lan:3128", 1);
    ::setenv("ALL_PROXY", "http://upper.lan:3128", 1);
    expectProxy(provider.getProxy("http://files.example.com/a.bin"), Proxy::None, "", 0);
    expectProxy(provider.getProxy("https://files.example.com/a.bin"), Proxy::None, "", 0);
}

}  // namespace
}  // namespace Tiskel::App
