export function mount(root) {
  const logo = document.createElement("img");
  logo.src = "/assets/logo-Ab3dE9x_.svg";
  logo.alt = "";
  root.append(logo);
}
