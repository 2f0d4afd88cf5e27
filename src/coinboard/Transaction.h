#pragma once

// A board transaction's state and its actions.
#include "coinboard/TransactionAction.h"
#include "coinboard/TransactionState.h"
