/*
 * Defines the abstract converter's constructor and destructor; subclasses implement all
 * conversion.
 */
#include "ITessanDataConverter.h"

ITessanDataConverter::ITessanDataConverter(QObject *parent)
    : QObject(parent)
{
}

ITessanDataConverter::~ITessanDataConverter() = default;
