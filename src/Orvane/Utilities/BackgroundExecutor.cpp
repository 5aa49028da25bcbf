#include "Orvane/Utilities/BackgroundExecutor.h"

BackgroundExecutor &BackgroundExecutor::shared()
{
    static BackgroundExecutor executor;
    return executor;
}
