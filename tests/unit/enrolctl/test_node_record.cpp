// The node record from the Server's JSON, its text form, the host-name matching
// and the percent-encoding of request texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "curl_owners.h"
#include "lookup.h"
#include "node_record.h"
#include "url_encode.h"

namespace {

struct Node {
    NodeInfo n{};
    explicit Node(const char *json) {
        CJsonPtr doc(cJSON_Parse(json));
        EXPECT_TRUE(doc) << json;
        convertJsonToNodeInfo(doc.get(), &n);
    }
    ~Node() { CleanNodeItem(&n); }
    std::string text() const {
        char *t = printNodeInfoBuffer(&n);
        std::string s(t);
        std::free(t);
        return s;
    }
};

TEST(NodeRecord, FullV2Object) {
    Node node(R"({"Id": 42, "hostname": "Build7", "port": 5510, "enabled": true, "allowNewSession": true,
        "featureAuth": "1", "featureProxy": null, "config": {"limitTotalSessions": true,
        "LIMITTOTALSESSIONSNUM": "12", "limitSessionsPerUser": false, "limitSessionsPerUserNum": 3,
        "enableWebAdaptor": true, "webAdaptorPort": 8443, "vdiNode": true, "appScanAllowed": true,
        "startingDisplay": 10, "sshCommand": "/usr/bin/ssh", "gssLib": "libgss.so",
        "kerberosLib": "libkrb5.so", "hostOverrideServer": "10.0.0.5", "hostOverrideClient": "",
        "notes": "rack 4"}})");
    EXPECT_EQ(node.text(),
              "\nNode Information:\n-----------------\n"
              "Node QVOID: 42\nHost: Build7\nPort: 5510\n"
              "Authenticator role: enabled\nProxy Manager role: not enabled\n"
              "Web Adaptor port: enabled\nWeb Adaptor port number: 8443\n"
              "Launch new sessions: yes\n"
              "Limit total sessions: yes\nLimit total sessions to: 12\n"
              "Limit sessions per user: no\nLimit sessions per user to: 3\n"
              "Application scanning: enabled\nStarting display ID: 10\n"
              "SSH command override: /usr/bin/ssh\n"
              "Alternate node address(es) for server connections: 10.0.0.5\n"
              "Alternate node address(es) for client connections: not provided\n"
              "VDI Node: enabled\nNotes: rack 4\nEnabled: yes\n");
    EXPECT_STREQ(node.n.ProxyRole, "");
    EXPECT_STREQ(node.n.QVOGSSLibrary, "libgss.so");
    EXPECT_STREQ(node.n.QVOKRB5Library, "libkrb5.so");
    EXPECT_EQ(node.n.NodeIdAsString, nullptr);
}

TEST(NodeRecord, AbsentMembersAndOtherKinds) {
    Node node(
        R"({"Id": "n-42", "port": "5510", "appScanAllowed": true, "config": {"appScanAllowed": false}})");
    EXPECT_STREQ(node.n.NodeIdAsString, "n-42");
    EXPECT_EQ(node.n.NodeId, -1);
    EXPECT_EQ(node.n.Port, 0);  // a string "port" is ignored
    EXPECT_EQ(node.n.NodeName, nullptr);
    EXPECT_EQ(node.n.AuthRole, nullptr);
    EXPECT_STREQ(node.n.FirstDisplayNumber, "");
    EXPECT_STREQ(node.n.appScanAllowed, "0");
    const std::string t = node.text();
    EXPECT_NE(t.find("Node QVOID: n-42\nHost: \nPort: 0\n"), std::string::npos);
    EXPECT_NE(t.find("Application scanning: not enabled\nStarting display ID: \n"), std::string::npos);
    EXPECT_NE(t.find("Notes: not provided\nEnabled: no\n"), std::string::npos);
}

TEST(NodeRecord, NameAndPortSplitOnlyWithoutHostname) {
    {
        Node node(R"({"NameAndPort": "host9:5510"})");
        EXPECT_STREQ(node.n.NodeName, "host9");
        EXPECT_EQ(node.n.Port, 5510);
    }
    {
        Node node(R"({"NameAndPort": "host9:5510", "hostname": "real"})");
        EXPECT_STREQ(node.n.NodeName, "real");
        EXPECT_EQ(node.n.Port, 0);
    }
    {
        Node node(R"({"NameAndPort": "justahost"})");  // no ":": the whole text is the name
        EXPECT_STREQ(node.n.NodeName, "justahost");
        EXPECT_EQ(node.n.Port, 0);
    }
    {
        Node node(R"({"hostname": "a", "hostname": "b", "Id": 1, "id": 2})");  // the later member wins
        EXPECT_STREQ(node.n.NodeName, "b");
        EXPECT_EQ(node.n.NodeId, 2);
    }
}

TEST(NodeRecord, NullInputsDoNothing) {
    NodeInfo n{};
    n.NodeId = 7;
    convertJsonToNodeInfo(nullptr, &n);
    EXPECT_EQ(n.NodeId, 7);
    convertJsonToNodeInfo(nullptr, nullptr);
    CleanNodeItem(nullptr);
}

TEST(HostMatch, Table) {
    struct Case {
        const char *node, *sought;
        bool match;
    } cases[] = {
        {"build7", "build7", true},
        {"build7.lab.example", "build7", true},
        {"build7", "build7.lab.example", true},
        {"build70", "build7", false},
        {"build7", "build70", false},
        {"build7x.lab", "build7", false},
        {"127.0.0.1", "anything", true},  // this machine's own IPv4 address
        {"192.0.2.77", "anything", false},
        {"::1", "anything", false},  // IPv6 only by equal text
        {"::1", "::1", true},
    };
    ::testing::internal::CaptureStdout();
    for (const Case &c : cases)
        EXPECT_EQ(nodeNameMatches(c.node, c.sought), c.match) << c.node << " " << c.sought;
    EXPECT_FALSE(nodeNameMatches(nullptr, "x"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(
        out.find(
            "Found partial match FQDN missing so assuming match (\"build7\" in \"build7.lab.example\")\n"),
        std::string::npos);
}

TEST(HostMatch, AddressKinds) {
    EXPECT_EQ(is_ip_address("10.1.2.3"), 1);
    EXPECT_EQ(is_ip_address("fe80::1"), 2);
    EXPECT_EQ(is_ip_address("host1"), 0);
    EXPECT_EQ(is_ip_address("10.1.2"), 0);
    EXPECT_EQ(is_ip_address(nullptr), 0);
    EXPECT_EQ(does_hostname_match_ip("x", "127.0.0.1"), 1);
    EXPECT_EQ(does_hostname_match_ip("x", "127.0.0.2"), 0);
    EXPECT_EQ(does_hostname_match_ip("x", nullptr), 0);
}

TEST(UrlEncode, UnreservedKeptEverythingElseEscaped) {
    EXPECT_EQ(urlEncode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(urlEncode("x&proxy=1"), "x%26proxy%3D1");
    EXPECT_EQ(urlEncode("a b#c?d/e%f"), "a%20b%23c%3Fd%2Fe%25f");
    EXPECT_EQ(urlEncode("\xc3\xa9"), "%C3%A9");
    EXPECT_EQ(urlEncode(""), "");
}

}  // namespace
