#include "App/NotificationCenter.h"

NotificationCenter &NotificationCenter::shared()
{
    static NotificationCenter *center = new NotificationCenter; // lives as long as the process
    return *center;
}

void NotificationCenter::post(std::string_view name)
{
    emit posted(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
}
