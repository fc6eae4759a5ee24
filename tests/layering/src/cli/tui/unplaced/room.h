// A UI folder with no place in the layer order: the layering check must refuse it.
#pragma once
