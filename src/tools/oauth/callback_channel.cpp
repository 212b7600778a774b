#include "tools/oauth/callback_channel.h"

namespace zelvo::tools::oauth {

OauthCallbackChannel& oauth_callback_channel()
{
    // Never destroyed: a subscriber or publisher running while the process exits still finds it.
    static auto* const channel = new OauthCallbackChannel(kOauthCallbackCapacity);
    return *channel;
}

} // namespace zelvo::tools::oauth
