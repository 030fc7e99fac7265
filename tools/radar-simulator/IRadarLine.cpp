/*
 * Lets each line fail with a reason that lastComment returns later.
 */
#include "IRadarLine.h"

IRadarLine::IRadarLine(QObject *parent)
    : QObject(parent)
{
}

bool IRadarLine::doFail(const QString &comment)
{
    m_lastComment = comment;
    return false;
}
