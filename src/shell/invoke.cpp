/*
 * A Responder holds a command's reply sink and uses it at most once. The first reply moves the
 * sink out and later replies do nothing. A responder destroyed or overwritten while still holding
 * a sink sends an error in place of the reply.
 */
#include "shell/invoke.h"

#include "core/boundary.h"

#include <utility>

namespace zelvo::shell {

std::string unwritable_reply_error(std::string_view why)
{
    return "the reply could not be written as JSON: " + std::string(why);
}

Responder::Responder(Sink sink)
    : m_sink(std::move(sink))
{
}

Responder& Responder::operator=(Responder&& other) noexcept
{
    if (this != &other) {
        if (m_sink)
            send(false, "the command ended without a reply");
        m_sink = std::move(other.m_sink);
        other.m_sink = nullptr;
    }
    return *this;
}

Responder::~Responder()
{
    if (m_sink)
        send(false, "the command ended without a reply");
}

void Responder::reply_ok(const core::Json& value)
{
    if (!m_sink)
        return;
    std::string text;
    try {
        // A value that cannot be written as compact JSON becomes an error reply instead of an
        // exception.
        core::append_compact_json(value, text);
    } catch (const std::exception& e) {
        send(false, unwritable_reply_error(e.what()));
        return;
    }
    send(true, std::move(text));
}

void Responder::reply_ok(JsonText value)
{
    if (m_sink)
        send(true, std::move(value.text));
}

void Responder::reply_error(std::string_view text)
{
    if (m_sink)
        send(false, std::string(text));
}

void Responder::send(bool ok, std::string payload)
{
    // The sink is taken out before it is called, so a reply made from inside the sink finds no
    // sink and is dropped.
    auto sink = std::move(m_sink);
    m_sink = nullptr;
    core::guard_boundary([&] { sink(ok, std::move(payload)); },
        [](std::string_view) {
            // A sink that throws has lost its page; nothing else can be done with the reply.
        });
}

} // namespace zelvo::shell
