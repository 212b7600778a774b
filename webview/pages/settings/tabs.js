// Settings page: the navigation between its tabs (General, Connectors): which one is shown, and showing another.

export function navButton(tab) {
  return document.querySelector(`.nav-item[data-tab="${tab}"]`);
}

function tabPanel(tab) {
  return document.querySelector(`.tab-panel[data-panel="${tab}"]`);
}

export function activeTab() {
  const active = document.querySelector('.nav-item.active');
  return active ? active.dataset.tab : null;
}

export function selectTab(tab) {
  const button = navButton(tab);
  const panel = tabPanel(tab);
  if (!button || !panel || button.disabled) {
    return;
  }
  for (const other of document.querySelectorAll('.nav-item')) {
    other.classList.toggle('active', other === button);
  }
  for (const other of document.querySelectorAll('.tab-panel')) {
    other.classList.toggle('active', other === panel);
  }
}
