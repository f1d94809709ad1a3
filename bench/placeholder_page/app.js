// The start-up benchmark's reference page: the least a page does before the
// application is usable, one answered bridge call (the node's own details,
// as the page's wait for the application asks them), then the ready button
// enabled for the start-up observer.
window.nimbrel.invoke('get_node_info').then(() => {
  const button = document.getElementById('welcome-ready-btn');
  button.textContent = 'Ready — Go to Feed';
  button.disabled = false;
}, (e) => {
  document.body.textContent = 'Error: ' + e;
});
