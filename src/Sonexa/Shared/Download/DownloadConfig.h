#pragma once

// Settings of a model download. The time-out is the idle time-out of every hub
// request: a request fails when no byte has moved for that many seconds.
struct DownloadConfig
{
    double timeout = 1800.0;

    static DownloadConfig defaultConfig() { return {}; }
};
