"""The data's way in: the feed container, the loaders of real files, and the synthetic day.

Everything here turns a source of order-level data into Feed columns and a report of what was
read, mapped and dropped; nothing here knows of strategies or runs.
"""
