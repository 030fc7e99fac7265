/*
 * Supplies the abstract sender's constructor, which passes the parent on, and its destructor.
 */
#include "IJsonSender.h"

IJsonSender::IJsonSender(QObject *parent)
    : QObject(parent)
{
}

IJsonSender::~IJsonSender() = default;
