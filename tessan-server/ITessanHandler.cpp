/*
 * Defines the abstract device handler's constructor and destructor; subclasses implement
 * everything else.
 */
#include "ITessanHandler.h"

ITessanHandler::ITessanHandler(QObject *parent)
    : QObject(parent)
{
}

ITessanHandler::~ITessanHandler() = default;
