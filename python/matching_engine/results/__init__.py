"""What a run gives back, and how it is shown: the result and its summary, fill quality,
clock times, the text tables and plot, and the HTML report."""
