#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "App/ResourceDownloadManager/Downloader/QtProxyProvider.h"
#include "App/ResourceDownloadManager/Downloader/QtProxyProviderDetail.h"

namespace Tiskel::App {
namespace {

using Proxy = Networking::IProxyProvider::Proxy;
using Q = QNetworkProxy;

std::string text(Proxy const& proxy) {
    return std::to_string(proxy.type) + " " + proxy.host + ":" + std::to_string(proxy.port);
}

TEST(ProxyWalk, FirstHttpOrSocksFiveEntryWithoutCredentialsWinsElseDirect) {
    std::vector<std::pair<QList<Q>, Proxy>> const cases = {
        {{Q(Q::NoProxy), Q(Q::HttpProxy, "proxy.lan", 3128)}, {Proxy::Http, "proxy.lan", 3128}},
        {{Q(Q::Socks5Proxy, "socks.lan", 1080), Q(Q::HttpProxy, "later.lan", 3128)},
         {Proxy::Socks5, "socks.lan", 1080}},
        {{Q(Q::Socks5Proxy, "secret.lan", 1080, "", "password"), Q(Q::HttpProxy, "open.lan", 8080)},
         {Proxy::Http, "open.lan", 8080}},
        {{Q(Q::DefaultProxy, "default.lan", 1), Q(Q::HttpCachingProxy, "cache.lan", 2),
          Q(Q::HttpProxy, "last.lan", 65535)},
         {Proxy::Http, "last.lan", 65535}},
        {{}, Proxy{}},
    };
    for (auto const& [proxies, expected] : cases) {
        EXPECT_EQ(text(detail::firstUsableProxy(proxies)), text(expected));
    }
}

// The real provider reads the environment on Linux: the URL's scheme picks the variable, its host
// is matched against no_proxy, the settings of the moment are used, and credentials mean direct.
TEST(QtProxyProviderEnvironment, AnswersFromTheSettingsForTheUrl) {
    for (char const* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}) {
        ::unsetenv(name);
    }
    QtProxyProvider provider;
    std::string const httpUrl = "http://files.example.com/a.bin";
    EXPECT_EQ(text(provider.getProxy(httpUrl)), text({}));

    ::setenv("http_proxy", "http://plain.lan:3128", 1);
    ::setenv("https_proxy", "socks5://socks.lan:1080", 1);
    EXPECT_EQ(text(provider.getProxy(httpUrl)), text({Proxy::Http, "plain.lan", 3128}));
    EXPECT_EQ(text(provider.getProxy("https://files.example.com/a.bin")),
              text({Proxy::Socks5, "socks.lan", 1080}));

    ::setenv("no_proxy", "localhost,.example.com", 1);
    EXPECT_EQ(text(provider.getProxy(httpUrl)), text({}));
    EXPECT_EQ(text(provider.getProxy("http://files.example.org/a.bin")),
              text({Proxy::Http, "plain.lan", 3128}));

    ::setenv("http_proxy", "http://user:secret@auth.lan:3128", 1);
    EXPECT_EQ(text(provider.getProxy("http://files.example.org/a.bin")), text({}));
}

}  // namespace
}  // namespace Tiskel::App
