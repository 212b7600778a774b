#include "oauth/callback_channel.h"

namespace zelvo::oauth {

OauthCallbackChannel& oauth_callback_channel()
{
    // Never destroyed: a subscriber or publisher running while the process exits still finds it.
    static auto* const channel = new OauthCallbackChannel(kOauthCallbackCapacity);
    return *channel;
}

} // namespace zelvo::oauth
