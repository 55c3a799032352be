// A registry kept in a text file of the Windows .reg export format.
#pragma once
