// The master key in the Secret Service (org.freedesktop.secrets), through libsecret's D-Bus path calls; the check
// of whether it can be had (check_master_key) through plain D-Bus calls of the same kind, which carry no secret.
//
// libsecret's convenience calls (secret_password_lookup_sync, secret_password_store_sync) unlock a locked item
// or collection by showing the keyring's prompt. A prompt must never appear here, so the key is found and made
// with the lower calls that only ever report a locked state: SearchItems (which answers the unlocked and the
// locked matches apart), GetSecrets for unlocked items, and CreateItem, which the keyring refuses with IsLocked
// for a locked collection. None of them reads a cached D-Bus property, so the answer is the keyring's state at
// the moment of the call.
//
// Bounded waits: a Secret Service that owns its bus name but never answers would hold every D-Bus call for the
// bus's own time-out (25 s), and the set-up routine waits for one check. So each obtain_master_key and
// check_master_key call has one deadline (DataProtection::kKeyringBound) for all of its calls together: they
// run with asynchronous calls on the keyring context below, and when the deadline passes the pending
// call is cancelled and the lookup fails with "the Secret Service did not answer within 2 s". Nothing of a
// failed lookup is remembered: the next call asks the Secret Service again, so a keyring that comes up late is
// used.

#define SECRET_API_SUBJECT_TO_CHANGE 1

#include "platform/master_key.h"

#include "platform/data_protection.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <libsecret/secret.h>
#include <sodium.h>

namespace zelvo::platform {

namespace {

constexpr const char* kSchemaName = "com.korvan.zelvo.MasterKey";
constexpr const char* kItemLabel = "Zelvo secret store key";

const SecretSchema* master_key_schema()
{
    static const SecretSchema schema = {
        kSchemaName,
        SECRET_SCHEMA_NONE,
        {
            { "purpose", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct GHashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct StrvFree {
    void operator()(gchar** v) const { g_strfreev(v); }
};
struct GFree {
    void operator()(gchar* p) const { g_free(p); }
};
struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

Error unavailable(std::string_view cause)
{
    return Error::message("secure storage is unavailable: " + std::string(cause));
}

std::string message_of(const ErrorPtr& error)
{
    return error && error->message ? error->message : "unknown error";
}

bool is_locked_error(const ErrorPtr& error)
{
    if (!error)
        return false;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        return true;
    // A D-Bus error the library did not map: the remote name is part of the message.
    return std::string_view(message_of(error)).find("org.freedesktop.Secret.Error.IsLocked") != std::string_view::npos;
}

struct AsyncResultUnref {
    void operator()(GAsyncResult* r) const { g_object_unref(r); }
};
using AsyncResultPtr = std::unique_ptr<GAsyncResult, AsyncResultUnref>;

// The main context on which this process talks to the Secret Service, one call of obtain_master_key at a time
// (`mutex`). libsecret keeps its service object, and the session opened with it, from one call to the next;
// the object's D-Bus signal handlers are bound to the context it was made on, so they run here during a later
// call rather than pile up on a context that nobody runs. Leaked on purpose, like the service object.
struct KeyringContext {
    std::timed_mutex mutex;
    GMainContext* context { g_main_context_new() };
};

KeyringContext& keyring_context()
{
    static KeyringContext* const instance = new KeyringContext();
    return *instance;
}

// One obtain_master_key call's conversation with the Secret Service: it holds the keyring context (as the
// calling thread's default context, so that libsecret's asynchronous calls complete on it) and runs every
// call to completion there. A timer on the context cancels the pending call when the deadline passes; the
// cancelled call then completes at once with G_IO_ERROR_CANCELLED. Lives on the calling thread's stack.
class Conversation {
public:
    explicit Conversation(std::chrono::steady_clock::time_point deadline)
        : m_lock(keyring_context().mutex, std::defer_lock)
    {
        // Another call that is still waiting for an unanswering service counts against this call's bound too.
        if (!m_lock.try_lock_until(deadline))
            return;
        GMainContext* context = keyring_context().context;
        g_main_context_push_thread_default(context);
        m_cancellable = g_cancellable_new();
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        m_timer = g_timeout_source_new(static_cast<guint>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
        g_source_set_callback(m_timer, &Conversation::on_deadline, this, nullptr);
        g_source_attach(m_timer, context);
    }

    ~Conversation()
    {
        if (!m_lock.owns_lock())
            return;
        g_source_destroy(m_timer);
        g_source_unref(m_timer);
        g_object_unref(m_cancellable);
        g_main_context_pop_thread_default(keyring_context().context);
    }

    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    // False when the keyring context could not be had before the deadline.
    bool started() const { return m_lock.owns_lock(); }
    bool timed_out() const { return m_timed_out; }

    // Starts one asynchronous call, `start(cancellable, callback, user_data)`, and runs the context until it
    // has completed. Returns its result for the call's finish function. Only after started().
    template <class Start> AsyncResultPtr run(Start&& start)
    {
        GAsyncResult* result = nullptr;
        start(m_cancellable, &Conversation::on_ready, &result);
        while (!result)
            g_main_context_iteration(keyring_context().context, TRUE);
        return AsyncResultPtr(result);
    }

private:
    static void on_ready(GObject*, GAsyncResult* result, gpointer slot)
    {
        *static_cast<GAsyncResult**>(slot) = G_ASYNC_RESULT(g_object_ref(result));
    }

    static gboolean on_deadline(gpointer self)
    {
        auto* conversation = static_cast<Conversation*>(self);
        conversation->m_timed_out = true;
        g_cancellable_cancel(conversation->m_cancellable);
        return G_SOURCE_REMOVE;
    }

    std::unique_lock<std::timed_mutex> m_lock;
    GCancellable* m_cancellable { nullptr };
    GSource* m_timer { nullptr };
    bool m_timed_out { false };
};

Error no_answer()
{
    return unavailable(
        "the Secret Service did not answer within " + std::to_string(DataProtection::kKeyringBound.count()) + " s");
}

// The error of a call that failed: the deadline's when the conversation ran out of time, else `otherwise`.
Error failure(const Conversation& conversation, Error otherwise)
{
    return conversation.timed_out() ? no_answer() : std::move(otherwise);
}

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;

Result<ServicePtr> connect(Conversation& conversation)
{
    auto done = conversation.run([](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancellable, callback, data);
    });
    GError* raw = nullptr;
    SecretService* service = secret_service_get_finish(done.get(), &raw);
    ErrorPtr error(raw);
    if (!service) {
        auto text = message_of(error);
        // No session bus, or a bus on which nothing provides the service.
        if (error && (error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR))
            return fail(failure(conversation, unavailable("no Secret Service is running (" + text + ")")));
        return fail(failure(conversation, unavailable("the Secret Service failed: " + text)));
    }
    return ServicePtr(service);
}

std::unique_ptr<GHashTable, GHashTableUnref> search_attributes(std::string_view purpose)
{
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup("purpose"), g_strndup(purpose.data(), purpose.size()));
    return std::unique_ptr<GHashTable, GHashTableUnref>(attributes);
}

struct Matches {
    std::vector<std::string> unlocked;
    bool any_locked { false };
};

Result<Matches> search(Conversation& conversation, SecretService* service, std::string_view purpose)
{
    auto attributes = search_attributes(purpose);
    auto done = conversation.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_service_search_for_dbus_paths(
            service, master_key_schema(), attributes.get(), cancellable, callback, data);
    });
    gchar** unlocked_raw = nullptr;
    gchar** locked_raw = nullptr;
    GError* raw = nullptr;
    gboolean ok = secret_service_search_for_dbus_paths_finish(service, done.get(), &unlocked_raw, &locked_raw, &raw);
    ErrorPtr error(raw);
    std::unique_ptr<gchar*, StrvFree> unlocked(unlocked_raw);
    std::unique_ptr<gchar*, StrvFree> locked(locked_raw);
    if (!ok)
        return fail(failure(conversation, unavailable("the Secret Service failed: " + message_of(error))));
    Matches matches;
    for (gchar** p = unlocked.get(); p && *p; ++p)
        matches.unlocked.emplace_back(*p);
    matches.any_locked = locked && locked.get()[0];
    // Two processes that raced to create the key may have left two items; every process picks the same one:
    // the shortest path, then the smallest (the keyring numbers its items, so this is the oldest).
    std::sort(matches.unlocked.begin(), matches.unlocked.end(),
        [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() < b.size() : a < b; });
    return matches;
}

// The key held by the item at `path`, decoded from its base64 text.
Result<core::SecretBytes> read_key(Conversation& conversation, SecretService* service, const std::string& path)
{
    const gchar* paths[] = { path.c_str(), nullptr };
    auto done = conversation.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_service_get_secrets_for_dbus_paths(service, paths, cancellable, callback, data);
    });
    GError* raw = nullptr;
    std::unique_ptr<GHashTable, GHashTableUnref> secrets(
        secret_service_get_secrets_for_dbus_paths_finish(service, done.get(), &raw));
    ErrorPtr error(raw);
    if (!secrets) {
        if (is_locked_error(error))
            return fail(unavailable("the keyring holding the key is locked"));
        return fail(failure(conversation, unavailable("the Secret Service failed: " + message_of(error))));
    }
    auto* value = static_cast<SecretValue*>(g_hash_table_lookup(secrets.get(), path.c_str()));
    if (!value)
        return fail(unavailable("the keyring holding the key is locked"));
    gsize length = 0;
    const gchar* text = secret_value_get(value, &length);

    core::SecretBytes key(DataProtection::kKeyBytes);
    std::size_t decoded = 0;
    const char* end = nullptr;
    if (!text
        || sodium_base642bin(
               key.data(), key.size(), text, length, nullptr, &decoded, &end, sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text + length || decoded != DataProtection::kKeyBytes)
        return fail(unavailable("the stored key is malformed"));
    return key;
}

// Makes a new random key in the default collection. Refused (without a prompt) when that collection is locked.
Result<void> create_key(Conversation& conversation, SecretService* service, std::string_view purpose)
{
    auto alias = conversation.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_service_read_alias_dbus_path(service, SECRET_COLLECTION_DEFAULT, cancellable, callback, data);
    });
    GError* raw = nullptr;
    std::unique_ptr<gchar, GFree> collection(secret_service_read_alias_dbus_path_finish(service, alias.get(), &raw));
    ErrorPtr error(raw);
    if (error)
        return fail(failure(conversation, unavailable("the Secret Service failed: " + message_of(error))));
    if (!collection || std::string_view(collection.get()) == "/")
        return fail(unavailable("the keyring has no default collection"));

    core::SecretBytes key(DataProtection::kKeyBytes);
    randombytes_buf(key.data(), key.size());
    core::SecretBytes text(sodium_base64_ENCODED_LEN(DataProtection::kKeyBytes, sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(
        reinterpret_cast<char*>(text.data()), text.size(), key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded length without its terminating NUL. libsecret copies the value into memory it wipes.
    std::unique_ptr<SecretValue, SecretValueUnref> value(secret_value_new(
        reinterpret_cast<const gchar*>(text.data()), static_cast<gssize>(text.size() - 1), "text/plain"));

    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", kSchemaName);
    std::string purpose_text(purpose);
    g_variant_builder_add(&attributes, "{ss}", "purpose", purpose_text.c_str());

    GHashTable* properties
        = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref));
    std::unique_ptr<GHashTable, GHashTableUnref> owned_properties(properties);
    g_hash_table_insert(properties, const_cast<gchar*>("org.freedesktop.Secret.Item.Label"),
        g_variant_ref_sink(g_variant_new_string(kItemLabel)));
    g_hash_table_insert(properties, const_cast<gchar*>("org.freedesktop.Secret.Item.Attributes"),
        g_variant_ref_sink(g_variant_builder_end(&attributes)));

    auto created = conversation.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_service_create_item_dbus_path(
            service, collection.get(), properties, value.get(), SECRET_ITEM_CREATE_NONE, cancellable, callback, data);
    });
    raw = nullptr;
    std::unique_ptr<gchar, GFree> item(secret_service_create_item_dbus_path_finish(service, created.get(), &raw));
    ErrorPtr create_error(raw);
    if (!item) {
        if (is_locked_error(create_error))
            return fail(unavailable("the default keyring is locked"));
        return fail(failure(conversation, unavailable("the Secret Service failed: " + message_of(create_error))));
    }
    return {};
}

// The check of check_master_key talks to the service with plain D-Bus calls rather than through libsecret: it reads
// no secret, so it needs neither libsecret's service object nor its session, and start-up, which runs it, touches
// none of that code.
constexpr const char* kServiceName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";

using BusPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;
struct GVariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

Result<BusPtr> session_bus(Conversation& conversation)
{
    auto done = conversation.run([](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        g_bus_get(G_BUS_TYPE_SESSION, cancellable, callback, data);
    });
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_finish(done.get(), &raw);
    ErrorPtr error(raw);
    if (!bus)
        return fail(failure(conversation, unavailable("no Secret Service is running (" + message_of(error) + ")")));
    return BusPtr(bus);
}

// One method call to the service (started by the bus when it is not running yet, as libsecret's calls do), its
// reply of type `reply_type`. A bus on which nothing provides the service answers that no service is running.
Result<VariantPtr> call_service(Conversation& conversation, GDBusConnection* bus, const char* path,
    const char* interface, const char* method, GVariant* parameters, const char* reply_type)
{
    auto done = conversation.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        g_dbus_connection_call(bus, kServiceName, path, interface, method, parameters, G_VARIANT_TYPE(reply_type),
            G_DBUS_CALL_FLAGS_NONE, -1, cancellable, callback, data);
    });
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(bus, done.get(), &raw);
    ErrorPtr error(raw);
    if (!reply) {
        if (error && error->domain == G_DBUS_ERROR
            && (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER))
            return fail(failure(conversation, unavailable("no Secret Service is running (" + message_of(error) + ")")));
        return fail(failure(conversation, unavailable("the Secret Service failed: " + message_of(error))));
    }
    return VariantPtr(reply);
}

// The attributes libsecret searches with for the master key's schema: the purpose and the schema's name.
GVariant* schema_attributes(std::string_view purpose)
{
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    std::string purpose_text(purpose);
    g_variant_builder_add(&attributes, "{ss}", "purpose", purpose_text.c_str());
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", kSchemaName);
    return g_variant_builder_end(&attributes);
}

} // namespace

Result<core::SecretBytes> obtain_master_key(std::string_view purpose)
{
    Conversation conversation(std::chrono::steady_clock::now() + DataProtection::kKeyringBound);
    if (!conversation.started())
        return fail(no_answer());
    auto service = TRY(connect(conversation));
    auto matches = TRY(search(conversation, service.get(), purpose));
    if (matches.unlocked.empty()) {
        if (matches.any_locked)
            return fail(unavailable("the keyring holding the key is locked"));
        // Calls of this process take turns (the conversation holds the keyring context), so no other call of
        // it can be making the key now; another process may, which the read-back settles.
        TRY(create_key(conversation, service.get(), purpose));
        // Read back what the keyring holds now, so that this process uses the key every other one will find.
        matches = TRY(search(conversation, service.get(), purpose));
        if (matches.unlocked.empty())
            return fail(unavailable("the Secret Service failed: the new key cannot be found"));
    }
    return read_key(conversation, service.get(), matches.unlocked.front());
}

Result<void> check_master_key(std::string_view purpose)
{
    Conversation conversation(std::chrono::steady_clock::now() + DataProtection::kKeyringBound);
    if (!conversation.started())
        return fail(no_answer());
    auto bus = TRY(session_bus(conversation));
    auto found = TRY(call_service(conversation, bus.get(), kServicePath, kServiceInterface, "SearchItems",
        g_variant_new("(@a{ss})", schema_attributes(purpose)), "(aoao)"));
    GVariantIter* unlocked = nullptr;
    GVariantIter* locked = nullptr;
    g_variant_get(found.get(), "(aoao)", &unlocked, &locked);
    const bool any_unlocked = g_variant_iter_n_children(unlocked) > 0;
    const bool any_locked = g_variant_iter_n_children(locked) > 0;
    g_variant_iter_free(unlocked);
    g_variant_iter_free(locked);
    if (any_unlocked)
        return {};
    if (any_locked)
        return fail(unavailable("the keyring holding the key is locked"));

    // No key yet: obtain_master_key would make one in the default collection, which the keyring refuses while
    // that collection is locked.
    auto alias = TRY(call_service(conversation, bus.get(), kServicePath, kServiceInterface, "ReadAlias",
        g_variant_new("(s)", SECRET_COLLECTION_DEFAULT), "(o)"));
    const gchar* collection = nullptr;
    g_variant_get(alias.get(), "(&o)", &collection);
    if (std::string_view(collection) == "/")
        return fail(unavailable("the keyring has no default collection"));
    auto property = TRY(call_service(conversation, bus.get(), collection, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)"));
    GVariant* value = nullptr;
    g_variant_get(property.get(), "(v)", &value);
    const bool boolean = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN);
    const bool is_locked = boolean && g_variant_get_boolean(value);
    g_variant_unref(value);
    if (!boolean)
        return fail(unavailable("the Secret Service failed: the collection's Locked property is not a boolean"));
    if (is_locked)
        return fail(unavailable("the default keyring is locked"));
    return {};
}

} // namespace zelvo::platform
