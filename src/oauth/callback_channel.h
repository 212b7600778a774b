#pragma once
// The process-wide channel of OAuth redirects that come back through the "korvan-zelvo" deep link.
//
// A message is one parsed URL: the whole "korvan-zelvo://oauth/callback?..." URL with its query. The deep-link
// listener is the only publisher; an OAuth sign-in of a tool server that uses the deep-link redirect subscribes
// before it opens the browser and picks the message whose "state" is its own. A redirect published while no
// sign-in is subscribed is dropped without an error.

#include "core/broadcast.h"

#include <boost/url/url.hpp>

namespace zelvo::oauth {

// Room for this many redirects per receiver that it has not received yet.
inline constexpr std::size_t kOauthCallbackCapacity = 16;

using OauthCallbackChannel = core::Broadcast<boost::urls::url>;
using OauthCallbackReceiver = core::BroadcastReceiver<boost::urls::url>;

// The channel, created on first use (by the first publisher or subscriber; thread-safe) and kept for the life of
// the process.
OauthCallbackChannel& oauth_callback_channel();

} // namespace zelvo::oauth
