/*
 * Anchors the virtual destructor through which the factory deletes its creators.
 */
#include "KConditionCreator.h"

KConditionCreator::~KConditionCreator() = default;
