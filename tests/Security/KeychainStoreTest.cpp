#include "Security/KeychainStore.h"

#include "Platform/Core/Crypto.h"
#include "Platform/Core/UserDefaults.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

namespace {

TEST(KeychainUnavailable, MigrationKeepsTheUserDefaultsValueWhenTheKeyringCannotStoreIt)
{
    // A bus that does not exist: every keyring call fails. The session bus,
    // once connected, stays the process's for good, so this case comes before
    // any that reaches the keyring; the keyring's own connection is dropped
    // around it so that the cases after it connect afresh.
    struct FreshKeyringConnection
    {
        FreshKeyringConnection() { secret_service_disconnect(); }
        ~FreshKeyringConnection() { secret_service_disconnect(); }
    };
    const FreshKeyringConnection fresh;
    const ScopedEnvironment environment("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumora-test-bus");
    TemporaryDirectory folder;
    UserDefaults defaults((folder.path() / "defaults.ini").string());
    defaults.set("super_api_key", "sk-only-copy");

    ConsoleCapture console;
    KeychainStore::migrateFromUserDefaults("super_api_key", defaults);
    EXPECT_EQ(defaults.string("super_api_key"), "sk-only-copy");
    EXPECT_TRUE(console.lines().empty());
    EXPECT_FALSE(KeychainStore::set("sk-new", "super_api_key"));
    EXPECT_FALSE(KeychainStore::get("super_api_key"));
    EXPECT_FALSE(KeychainStore::remove("super_api_key"));
}

// Runs against the session's real Secret Service; every test uses key names of
// its own and removes them again.
class Keychain : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus || !*bus)
            GTEST_SKIP() << "no D-Bus session bus (run under scripts/with-desktop)";
        if (const std::string problem = serviceProblem(); !problem.empty())
            GTEST_SKIP() << "org.freedesktop.secrets is not reachable: " << problem;
    }

    void TearDown() override
    {
        for (const std::string &key : {key1, key2})
            KeychainStore::remove(key);
    }

    static std::string serviceProblem()
    {
        GError *error = nullptr;
        SecretService *service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
        std::string problem;
        if (error) {
            problem = error->message;
            g_error_free(error);
        } else if (!service) {
            problem = "no service";
        }
        if (service)
            g_object_unref(service);
        return problem;
    }

    static std::string uniqueKey()
    {
        return "lumora_test_" + Crypto::toHex(Crypto::randomBytes(6));
    }

    std::string key1 = uniqueKey();
    std::string key2 = uniqueKey();
};

TEST_F(Keychain, SetGetReplaceAndRemove)
{
    EXPECT_FALSE(KeychainStore::get(key1));
    EXPECT_TRUE(KeychainStore::remove(key1)); // never stored

    ASSERT_TRUE(KeychainStore::set("sk-first", key1));
    EXPECT_EQ(KeychainStore::get(key1), "sk-first");
    ASSERT_TRUE(KeychainStore::set("sk-second \xC3\xA9", key1));
    EXPECT_EQ(KeychainStore::get(key1), "sk-second \xC3\xA9");
    EXPECT_FALSE(KeychainStore::get(key2));

    // Exactly one item holds the key.
    GError *error = nullptr;
    GHashTable *attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, (gpointer) "service", (gpointer) "com.lumora.Lumora");
    g_hash_table_insert(attributes, (gpointer) "account", (gpointer) key1.c_str());
    GList *items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(g_list_length(items), 1u);
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);

    EXPECT_TRUE(KeychainStore::remove(key1));
    EXPECT_FALSE(KeychainStore::get(key1));
    EXPECT_FALSE(KeychainStore::set("not\xFFutf8", key1));
    EXPECT_FALSE(KeychainStore::get(key1));
}

TEST_F(Keychain, MigrationMovesAUserDefaultsValueOnce)
{
    TemporaryDirectory folder;
    UserDefaults defaults((folder.path() / "defaults.ini").string());
    struct Case
    {
        std::string key;
        std::optional<std::string> inKeychain;
        std::optional<std::string> inDefaults;
        std::optional<std::string> keychainAfter;
        bool defaultsKept;
        bool printed;
    };
    const Case cases[] = {
        {key1, std::nullopt, std::string("sk-old"), std::string("sk-old"), false, true},
        {key2, std::string("sk-current"), std::string("sk-old"), std::string("sk-current"), false, true},
        {key1, std::nullopt, std::string(""), std::nullopt, true, false},
        {key2, std::nullopt, std::nullopt, std::nullopt, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key + " " + c.inDefaults.value_or("<absent>"));
        KeychainStore::remove(c.key);
        if (c.inKeychain) {
            ASSERT_TRUE(KeychainStore::set(*c.inKeychain, c.key));
        }
        defaults.remove(c.key);
        if (c.inDefaults)
            defaults.set(c.key, *c.inDefaults);

        ConsoleCapture console;
        KeychainStore::migrateFromUserDefaults(c.key, defaults);
        EXPECT_EQ(KeychainStore::get(c.key), c.keychainAfter);
        EXPECT_EQ(defaults.contains(c.key), c.defaultsKept);
        const std::vector<std::string> expectedLines =
            c.printed ? std::vector<std::string>{"KeychainStore: Migrated " + c.key + " from UserDefaults to Keychain"}
                      : std::vector<std::string>{};
        EXPECT_EQ(console.lines(), expectedLines);
    }
}

} // namespace
